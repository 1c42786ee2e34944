import { errorParts } from "../i18n";
import { useI18n } from "../i18n/context";

/**
 * Why the engine failed, under its banner's heading. Only a failure that the engine's own log explains (its
 * last lines, or its exit code when it wrote none) gets the advice to try a smaller model: a coded failure (a
 * port in use, a time-out, …) has a sentence of its own that says what to do, and the advice would contradict
 * it. That sentence stands in its own direction; the engine's own words (its log lines, or the details a
 * failure carries) left to right. Log lines without a code stand alone: the heading already says that the
 * model failed to start.
 */
export function EngineFailure({ error, hintClassName }: { error: string | null; hintClassName?: string }) {
  const { d } = useI18n();
  const { sentence, detail, coded } = error ? errorParts(d, error) : { sentence: "", detail: "", coded: false };
  return (
    <>
      {coded ? (
        <div className="engine-failure" dir="auto">
          {sentence}
        </div>
      ) : (
        <div className={hintClassName}>{d.engine.failHint}</div>
      )}
      {detail ? <pre className="log ltr">{detail}</pre> : null}
    </>
  );
}
