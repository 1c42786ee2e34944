import { errorParts } from "../i18n";
import { useI18n } from "../i18n/context";

/**
 * A sentence in the page's direction and under it, on a line of its own, the words of the engine or the
 * system it carries, left to right.
 */
export function SentenceWithDetail({ sentence, detail, className }: { sentence: string; detail: string; className: string }) {
  return (
    <div className={className}>
      <div>{sentence}</div>
      {detail ? (
        <div className="error-detail" dir="ltr">
          {detail}
        </div>
      ) : null}
    </div>
  );
}

/** A failure in the page: the dictionary's sentence for its code, with the details it carries. */
export function ErrorMessage({ error, small }: { error: string; small?: boolean }) {
  const { d } = useI18n();
  const { sentence, detail } = errorParts(d, error);
  return <SentenceWithDetail sentence={sentence} detail={detail} className={small ? "error-text small" : "error-text"} />;
}
