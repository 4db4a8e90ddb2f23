// A session's colour, picked from its id alone so that it stays the same for
// the session's whole life and across restarts.

export interface SessionColor {
  hex: string;
  text: string;
  border: string;
}

export const sessionColors: readonly SessionColor[] = [
  { hex: "#00d4ff", text: "text-cyan-400", border: "border-cyan-400" },
  { hex: "#c084fc", text: "text-purple-400", border: "border-purple-400" },
  { hex: "#ffd93d", text: "text-yellow-400", border: "border-yellow-400" },
  { hex: "#00ff88", text: "text-green-400", border: "border-green-400" },
  { hex: "#6c9bff", text: "text-blue-400", border: "border-blue-400" },
  { hex: "#33ddff", text: "text-cyan-300", border: "border-cyan-300" },
  { hex: "#e879f9", text: "text-fuchsia-400", border: "border-fuchsia-400" },
  { hex: "#33ffaa", text: "text-emerald-400", border: "border-emerald-400" },
  { hex: "#ff8080", text: "text-red-400", border: "border-red-400" },
  { hex: "#8cb4ff", text: "text-blue-300", border: "border-blue-300" },
];

export function sessionColor(id: string): SessionColor {
  return sessionColors[(id.charCodeAt(0) || 0) % sessionColors.length];
}
