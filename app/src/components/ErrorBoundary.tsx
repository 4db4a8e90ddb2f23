// A render failure anywhere below replaces the whole interface with the
// error, for the rest of the page's life.

import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: Error | null;
}

export default class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("[skiv] render failure:", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div style={{ minHeight: "100vh", padding: 40, background: "#0d0d1a", fontFamily: "monospace" }}>
        <h1 style={{ fontSize: 24, color: "#ff6b6b", marginBottom: 16 }}>React Error</h1>
        <pre style={{ whiteSpace: "pre-wrap", color: "#e0e0e0", marginBottom: 16 }}>{error.message}</pre>
        <pre style={{ whiteSpace: "pre-wrap", fontSize: 12, color: "#888" }}>{error.stack}</pre>
      </div>
    );
  }
}
