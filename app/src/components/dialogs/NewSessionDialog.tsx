// Creates a session: a name and an optional branch; the backend decides
// whether the name will do and says why not.

import { useEffect, useRef, useState } from "react";
import Modal from "./Modal";
import { callBackend } from "../../lib/backend";
import { errorText } from "../../lib/errors";
import { appStore } from "../../store/appStore";

export interface NewSessionDialogProps {
  open: boolean;
  onClose: () => void;
  onCreated?: (name: string) => void;
}

export function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div role="alert" className="mt-3 whitespace-pre-wrap rounded bg-red-500/10 px-2 py-1 text-xs text-red-400">
      {text}
    </div>
  );
}

export const inputClass =
  "w-full rounded border border-[var(--border-accent)] bg-[var(--bg-primary)] px-2 py-1 font-mono text-sm text-[var(--text-primary)] outline-none focus:border-[var(--brand-cyan)] placeholder:text-[var(--text-muted)]";
export const labelClass = "mb-1 block text-[11px] text-[var(--text-secondary)]";
export const secondaryButton =
  "rounded px-3 py-1 text-xs text-[var(--text-secondary)] hover:bg-[var(--bg-elevated)]";
export const primaryButton =
  "rounded bg-[var(--brand-cyan)] px-3 py-1 text-xs font-medium text-black hover:opacity-90 disabled:opacity-50";

export default function NewSessionDialog({ open, onClose, onCreated }: NewSessionDialogProps) {
  const [name, setName] = useState("");
  const [branch, setBranch] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (open) nameRef.current?.focus();
  }, [open]);

  const trimmedName = name.trim();

  const submit = async () => {
    const workspaceId = appStore.getState().activeTabId;
    if (trimmedName === "" || !workspaceId || busy) return;
    setBusy(true);
    setError(null);
    try {
      const trimmedBranch = branch.trim();
      await callBackend("create_session", {
        workspaceId,
        name: trimmedName,
        branch: trimmedBranch === "" ? null : trimmedBranch,
        template: null,
        systemPrompt: null,
      });
      setName("");
      setBranch("");
      onClose();
      onCreated?.(trimmedName);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onClose={onClose} title="New Session">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <label className="block">
          <span className={labelClass}>name *</span>
          <input
            ref={nameRef}
            value={name}
            onChange={(event) => setName(event.target.value)}
            placeholder="my-feature"
            className={inputClass}
          />
        </label>
        <label className="mt-3 block">
          <span className={labelClass}>
            branch <span className="text-[var(--text-muted)]">(optional)</span>
          </span>
          <input
            value={branch}
            onChange={(event) => setBranch(event.target.value)}
            placeholder={trimmedName !== "" ? `feat/${trimmedName}` : "auto-generated from name"}
            className={inputClass}
          />
        </label>
        <ErrorBox text={error} />
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" onClick={onClose} className={secondaryButton}>
            Cancel
          </button>
          <button type="submit" disabled={busy || trimmedName === ""} className={primaryButton}>
            {busy ? "Creating..." : "Create"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
