// A yes-or-no question that runs an asynchronous action and shows its
// failure in place.

import { useEffect, useRef, useState } from "react";
import Modal from "./Modal";
import { errorText } from "../../lib/errors";

export interface ConfirmDialogProps {
  open: boolean;
  onClose: () => void;
  title: string;
  message: string;
  confirmLabel?: string;
  destructive?: boolean;
  onConfirm: () => Promise<void>;
}

export default function ConfirmDialog({
  open,
  onClose,
  title,
  message,
  confirmLabel = "Confirm",
  destructive = false,
  onConfirm,
}: ConfirmDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  // Enter confirms: the confirm button has the focus from the start.
  // An earlier attempt's failure is not shown again at the next opening.
  useEffect(() => {
    if (!open) return;
    setError(null);
    confirmRef.current?.focus();
  }, [open]);

  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await onConfirm();
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onClose={onClose} title={title}>
      <p className="text-sm text-[var(--text-secondary)]">{message}</p>
      {error && <div className="mt-3 rounded bg-red-500/10 px-2 py-1 text-xs text-red-400">{error}</div>}
      <div className="mt-4 flex justify-end gap-2">
        <button
          type="button"
          onClick={onClose}
          className="rounded px-3 py-1 text-xs text-[var(--text-secondary)] hover:bg-[var(--bg-elevated)]"
        >
          Cancel
        </button>
        <button
          ref={confirmRef}
          type="button"
          disabled={busy}
          onClick={() => void confirm()}
          className={
            "rounded px-3 py-1 text-xs font-medium text-black disabled:opacity-50 " +
            (destructive ? "bg-red-500 hover:bg-red-400" : "bg-[var(--brand-cyan)] hover:opacity-90")
          }
        >
          {busy ? "..." : confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
