import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";

export interface SelectOption<V extends string | number> {
  value: V;
  label: string;
}

export interface SelectProps<V extends string | number> {
  value: V;
  options: SelectOption<V>[];
  onChange: (value: V) => void;
  width?: number;
}

/** A drop-down of our own, styled like the rest of the interface. */
export function Select<V extends string | number>({ value, options, onChange, width }: SelectProps<V>) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const selected = options.find((o) => o.value === value);
  return (
    <div ref={box} className={open ? "select open" : "select"} style={width ? { width } : undefined}>
      <button type="button" className="select-btn" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="grow ellipsis">{selected ? selected.label : ""}</span>
        <ChevronDown size={16} />
      </button>
      {open ? (
        <div className="menu" role="listbox">
          {options.map((o) => (
            <button
              type="button"
              key={String(o.value)}
              role="option"
              aria-selected={o.value === value}
              className={o.value === value ? "sel" : undefined}
              onClick={() => {
                setOpen(false);
                onChange(o.value);
              }}
            >
              <span className="grow">{o.label}</span>
              {o.value === value ? <Check size={15} /> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

/** An on/off switch; its click does not reach the elements around it. */
export function Toggle({ on, onChange, disabled }: { on: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      disabled={disabled}
      className={on ? "toggle on" : "toggle"}
      onClick={(e) => {
        e.stopPropagation();
        onChange(!on);
      }}
    />
  );
}

export type ProgressTone = "warn" | "error" | "ok" | undefined;

export function ProgressBar({ value, tone }: { value: number; tone?: ProgressTone }) {
  const clamped = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  return (
    <div className={tone ? `progress ${tone}` : "progress"}>
      <div style={{ width: `${clamped * 100}%` }} />
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  text,
  children,
}: {
  icon: ReactNode;
  title: ReactNode;
  text?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className="empty">
      <div className="empty-icon">{icon}</div>
      <h3>{title}</h3>
      {text ? <p className="muted">{text}</p> : null}
      {children}
    </div>
  );
}
