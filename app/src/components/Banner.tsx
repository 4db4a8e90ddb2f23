// The product name in block letters beside a small stepped figure, drawn as
// vector text so it scales with the window.

const LETTERS: Record<string, string[]> = {
  S: ["███████╗", "██╔════╝", "███████╗", "╚════██║", "███████║", "╚══════╝"],
  K: ["██╗  ██╗", "██║ ██╔╝", "█████╔╝ ", "██╔═██╗ ", "██║  ██╗", "╚═╝  ╚═╝"],
  I: ["██╗", "██║", "██║", "██║", "██║", "╚═╝"],
  V: ["██╗   ██╗", "██║   ██║", "██║   ██║", "╚██╗ ██╔╝", " ╚████╔╝ ", "  ╚═══╝  "],
  M: ["███╗   ███╗", "████╗ ████║", "██╔████╔██║", "██║╚██╔╝██║", "██║ ╚═╝ ██║", "╚═╝     ╚═╝"],
  O: [" ██████╗ ", "██╔═══██╗", "██║   ██║", "██║   ██║", "╚██████╔╝", " ╚═════╝ "],
  R: ["██████╗ ", "██╔══██╗", "██████╔╝", "██╔══██╗", "██║  ██║", "╚═╝  ╚═╝"],
};

const FIGURE_WIDTH = 18;
const centred = (blocks: number) => {
  const side = (FIGURE_WIDTH - blocks) / 2;
  return " ".repeat(side) + "█".repeat(blocks) + " ".repeat(side);
};
const FIGURE = [2, 6, 10, 14, 16, 4].map(centred);

export const BANNER_LINES: string[] = FIGURE.map(
  (figure, row) => [..."SKIVMOOR"].map((c) => LETTERS[c][row]).join("") + "    " + figure,
);

export default function Banner() {
  const longest = Math.max(...BANNER_LINES.map((l) => [...l].length));
  const width = longest * 9.6 + 20;
  const height = BANNER_LINES.length * 18 + 10;
  return (
    <div className="flex w-full shrink-0 justify-center px-4 py-3">
      <svg
        role="img"
        aria-label="SKIVMOOR"
        viewBox={`0 0 ${width} ${height}`}
        className="w-full max-w-[760px]"
      >
        <defs>
          <linearGradient id="skiv-banner-gradient" x1="0%" y1="0%" x2="100%" y2="0%">
            <stop offset="0%" stopColor="#ff0080" />
            <stop offset="33%" stopColor="#8000ff" />
            <stop offset="67%" stopColor="#00c8ff" />
            <stop offset="100%" stopColor="#00dc64" />
          </linearGradient>
        </defs>
        {BANNER_LINES.map((line, i) => (
          <text
            key={i}
            x={10}
            y={18 + 18 * i}
            fill="url(#skiv-banner-gradient)"
            fontFamily="'JetBrains Mono', 'SF Mono', monospace"
            fontSize={13}
            fontWeight="bold"
            style={{ whiteSpace: "pre" }}
            xmlSpace="preserve"
          >
            {line}
          </text>
        ))}
      </svg>
    </div>
  );
}
