// The toasts, bottom right above the status bar; a click removes one.

import type { Toast, ToastType } from "../lib/toasts";

const styles: Record<ToastType, { icon: string; className: string }> = {
  info: { icon: "ℹ", className: "border-cyan-500/40 bg-cyan-500/15 text-cyan-200" },
  warning: { icon: "⚠", className: "border-yellow-500/40 bg-yellow-500/15 text-yellow-200" },
  error: { icon: "✗", className: "border-red-500/40 bg-red-500/15 text-red-200" },
  success: { icon: "✓", className: "border-green-500/40 bg-green-500/15 text-green-200" },
};

export interface ToastStackProps {
  toasts: Toast[];
  onRemove: (id: number) => void;
}

export default function ToastStack({ toasts, onRemove }: ToastStackProps) {
  if (toasts.length === 0) return null;
  return (
    <div data-testid="toasts" className="fixed bottom-10 right-3 z-[60] flex flex-col items-end gap-2">
      {toasts.map((toast) => {
        const style = styles[toast.type];
        return (
          <button
            key={toast.id}
            type="button"
            data-toast-type={toast.type}
            onClick={() => onRemove(toast.id)}
            className={`animate-slide-in flex max-w-xs items-center gap-2 rounded border px-3 py-2 text-left font-mono text-xs shadow-lg backdrop-blur ${style.className}`}
          >
            <span aria-hidden>{style.icon}</span>
            <span>{toast.text}</span>
          </button>
        );
      })}
    </div>
  );
}
