// A label with the characters a fuzzy query matched drawn in cyan.

import { matchParts } from "../lib/fuzzy";

export default function Highlight({ query, text }: { query: string; text: string }) {
  return (
    <>
      {matchParts(query, text).map((part, i) =>
        part.hit ? (
          <span key={i} data-hit="" className="font-semibold text-cyan-400">
            {part.text}
          </span>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </>
  );
}
