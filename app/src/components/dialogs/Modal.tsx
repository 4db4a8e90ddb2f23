// The frame of every dialog: a backdrop over the whole window, a centred box
// with a title, Escape and a click on the backdrop to close.

import { useEffect, type ReactNode } from "react";
import { useOverlay } from "../../lib/overlays";

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title: string;
  children?: ReactNode;
}

export default function Modal({ open, onClose, title, children }: ModalProps) {
  useOverlay(open);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);

  if (!open) return null;
  return (
    <div
      className="animate-fade-in fixed inset-0 z-50 flex items-center justify-center bg-black/70"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div role="dialog" aria-label={title} className="border-gradient mx-4 w-full max-w-[28rem] rounded-lg p-4">
        <div className="mb-3 flex items-center justify-between">
          <h2 className="text-sm font-semibold text-white">{title}</h2>
          <span className="font-mono text-[10px] text-[var(--text-muted)]">Esc close</span>
        </div>
        {children}
      </div>
    </div>
  );
}
