import { interpolate } from "../format";
import { errorParts, type Dict } from "../i18n";
import { useI18n } from "../i18n/context";
import { showError } from "../state/actions";
import { loadModel } from "../state/memory";

// The engine was ready and then ended: "E_ENGINE_EXITED|<its exit>|<its last lines>".
const EXITED = "E_ENGINE_EXITED";

function exitedParts(error: string | null): { exit: string; log: string } | null {
  if (!error) return null;
  const [code, exit = "", ...log] = error.split("|");
  return code === EXITED ? { exit, log: log.join("|") } : null;
}

/** The banner's heading: a model that stopped after it was ready is not one that failed to start. */
export function engineFailureTitle(d: Dict, error: string | null): string {
  return exitedParts(error) ? d.engine.exited : d.engine.error;
}

/** How a ready engine ended, in words: signal 9 is the system's (its out-of-memory killer, most often). */
function exitSentence(d: Dict, exit: string): string {
  const signal = /^signal: (\d+)$/.exec(exit);
  if (signal) return signal[1] === "9" ? d.engine.exitedKilled : interpolate(d.engine.exitedSignal, { signal: signal[1] });
  const code = /^exit code: (.+)$/.exec(exit);
  return interpolate(d.engine.exitedCode, { code: code ? code[1] : exit });
}

/**
 * Why the engine failed, under its banner's heading. Only a failure that the engine's own log explains (its
 * last lines, or its exit code when it wrote none) gets the advice to try a smaller model: a coded failure (a
 * port in use, a time-out, …) has a sentence of its own that says what to do, and the advice would contradict
 * it. That sentence stands in its own direction; the engine's own words (its log lines, or the details a
 * failure carries) left to right. Log lines without a code stand alone: the heading already says that the
 * model failed to start. An engine that stopped after it was ready says how it ended first, then its last
 * lines, and offers to load its model again; so does a port taken before the engine could use it, whose
 * sentence says to load the model again.
 */
export function EngineFailure({ error, model, hintClassName }: { error: string | null; model: string; hintClassName?: string }) {
  const { d } = useI18n();
  const exited = exitedParts(error);
  if (exited) {
    return (
      <>
        <div className="engine-failure" dir="auto">
          {exitSentence(d, exited.exit)}
        </div>
        {exited.log ? <pre className="log ltr">{exited.log}</pre> : null}
        <LoadAgain model={model} />
      </>
    );
  }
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
      {error?.split("|")[0] === "E_ENGINE_PORT" ? <LoadAgain model={model} /> : null}
    </>
  );
}

function LoadAgain({ model }: { model: string }) {
  const { d } = useI18n();
  return (
    <div>
      <button type="button" className="btn ghost sm" onClick={() => loadModel(d, model).catch((e) => showError(d, e))}>
        {d.engine.reload}
      </button>
    </div>
  );
}
