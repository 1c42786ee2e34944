import { errorText } from "../i18n";
import { useI18n } from "../i18n/context";

/**
 * Why the engine failed, under its banner: a sentence of the dictionary in its own direction; the engine's
 * own words (its log lines, or what errorText appends after the sentence and a blank) left to right.
 */
export function EngineFailure({ error }: { error: string }) {
  const { d } = useI18n();
  const text = errorText(d, error);
  const sentence = errorText(d, error.split("|")[0]);
  const translated = text !== error;
  const log = !translated ? text : text.startsWith(`${sentence} `) ? text.slice(sentence.length + 1) : "";
  return (
    <>
      {translated ? (
        <div className="engine-failure" dir="auto">
          {log ? sentence : text}
        </div>
      ) : null}
      {log ? <pre className="log ltr">{log}</pre> : null}
    </>
  );
}
