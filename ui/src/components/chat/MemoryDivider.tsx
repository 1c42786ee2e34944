import { useI18n } from "../../i18n/context";

/**
 * A quiet line before the oldest message the model still reads; the ones above it no longer fit. In the
 * language's small size, which Uyghur's script needs larger to stay legible.
 */
export function MemoryDivider() {
  const { d } = useI18n();
  return (
    <div className="memory-start small" role="separator">
      <span>{d.chat.memoryStart}</span>
    </div>
  );
}
