// Keys as the web view reports them. WebKitGTK delivers Shift+Tab and
// Ctrl+Shift+Tab with the key "Unidentified" and the code "Tab", so the Tab
// key is known by its code (or its key, for events that carry no code).
export function isTabKey(event: KeyboardEvent): boolean {
  return event.code === "Tab" || event.key === "Tab";
}
