// The shell's one toast list, drawn.

import ToastStack from "../components/ToastStack";
import { useToasts } from "../lib/toasts";

export default function ToastLayer() {
  const { toasts, removeToast } = useToasts();
  return <ToastStack toasts={toasts} onRemove={removeToast} />;
}
