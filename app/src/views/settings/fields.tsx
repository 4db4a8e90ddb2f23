// The settings forms' controls: each a row with the settings key (as it
// stands in the file) and a short description on the left, the control on
// the right. Every control shows the value held in the form's record, so what
// an edit stores is what the field then shows.

import { useId, useState, type ReactNode } from "react";

interface RowProps {
  label: string;
  description: string;
  children: (id: string) => ReactNode;
}

function Row({ label, description, children }: RowProps) {
  const id = useId();
  return (
    <div className="flex items-start gap-4 py-2" data-setting={label}>
      <div className="w-[180px] shrink-0">
        <label htmlFor={id} className="block font-mono text-xs text-[var(--text-primary)]">
          {label}
        </label>
        <div className="mt-0.5 text-[11px] leading-snug text-[var(--text-muted)]">{description}</div>
      </div>
      <div className="min-w-0 flex-1">{children(id)}</div>
    </div>
  );
}

const INPUT =
  "w-full rounded border border-[var(--border-accent)] bg-[var(--bg-elevated)] px-2 py-1 font-mono text-xs " +
  "text-[var(--text-primary)] placeholder:text-[var(--text-muted)] focus:border-[var(--brand-cyan)] focus:outline-none";

interface FieldProps<T> {
  label: string;
  description: string;
  value: T;
  onChange: (value: T) => void;
  placeholder?: string;
}

export function TextField({ label, description, value, onChange, placeholder }: FieldProps<string>) {
  return (
    <Row label={label} description={description}>
      {(id) => (
        <input id={id} className={INPUT} value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
      )}
    </Row>
  );
}

// Trimmed text, or null once nothing is left.
export function OptionalTextField({ label, description, value, onChange, placeholder }: FieldProps<string | null>) {
  return (
    <Row label={label} description={description}>
      {(id) => (
        <input
          id={id}
          className={INPUT}
          value={value ?? ""}
          placeholder={placeholder}
          onChange={(e) => {
            const text = e.target.value.trim();
            onChange(text === "" ? null : text);
          }}
        />
      )}
    </Row>
  );
}

// A whole number in base 10 (a fraction is dropped); an empty field stores `empty`.
export function NumberField({
  label,
  description,
  value,
  onChange,
  placeholder,
  empty,
}: FieldProps<number | null> & { empty: number | null }) {
  return (
    <Row label={label} description={description}>
      {(id) => (
        <input
          id={id}
          type="number"
          className={INPUT}
          value={value ?? ""}
          placeholder={placeholder}
          onChange={(e) => {
            const n = parseInt(e.target.value, 10);
            onChange(Number.isNaN(n) ? empty : n);
          }}
        />
      )}
    </Row>
  );
}

export function ToggleField({ label, description, value, onChange }: Omit<FieldProps<boolean>, "placeholder">) {
  return (
    <Row label={label} description={description}>
      {(id) => (
        <button
          id={id}
          type="button"
          role="switch"
          aria-checked={value}
          onClick={() => onChange(!value)}
          className={
            "relative h-5 w-9 rounded-full transition-colors " +
            (value ? "bg-[var(--brand-cyan)]" : "bg-[var(--border-accent)]")
          }
        >
          <span
            className={
              "absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all " + (value ? "left-[18px]" : "left-0.5")
            }
          />
        </button>
      )}
    </Row>
  );
}

// Entries as chips; Enter adds the trimmed text, "x" removes an entry by position.
export function ListField({ label, description, value, onChange, placeholder }: FieldProps<string[]>) {
  const [draft, setDraft] = useState("");
  return (
    <Row label={label} description={description}>
      {(id) => (
        <div className="flex flex-col gap-1.5">
          {value.length > 0 && (
            <div className="flex flex-wrap gap-1">
              {value.map((entry, i) => (
                <span
                  key={i}
                  data-testid="list-entry"
                  className="flex items-center gap-1 rounded bg-[var(--bg-elevated)] px-1.5 py-0.5 font-mono text-[11px] text-[var(--text-secondary)]"
                >
                  {entry}
                  <button
                    type="button"
                    aria-label={`Remove ${entry}`}
                    onClick={() => onChange(value.filter((_, j) => j !== i))}
                    className="text-[var(--text-muted)] hover:text-red-400"
                  >
                    x
                  </button>
                </span>
              ))}
            </div>
          )}
          <input
            id={id}
            className={INPUT}
            value={draft}
            placeholder={placeholder ?? "Type and press Enter"}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              const text = draft.trim();
              if (text === "") return;
              onChange([...value, text]);
              setDraft("");
            }}
          />
        </div>
      )}
    </Row>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mb-5">
      <h3 className="mb-1 border-b border-[var(--border-subtle)] pb-1 text-[11px] font-semibold uppercase tracking-wider text-[var(--text-secondary)]">
        {title}
      </h3>
      {children}
    </section>
  );
}
