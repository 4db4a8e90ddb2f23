// The fuzzy match of the palette and the directory picker: a case-insensitive
// subsequence test. The query is taken as typed, so a blank must match a blank.

export interface MatchPart {
  text: string;
  hit: boolean;
}

// One character's case-free form, a character for a character (simple case
// folding): "É" as "é", "Σ" and "ς" as "σ". A character whose case mapping
// is longer ("İ" lowers to "i" and a combining dot) stays itself.
function fold(ch: string): string {
  if (ch === "\u0131") return ch; // dotless i: upper-cases to "I", yet is no "i"
  const viaUpper = ch.toUpperCase().toLowerCase();
  if (isOneCharacter(viaUpper)) return viaUpper;
  const lower = ch.toLowerCase();
  return isOneCharacter(lower) ? lower : ch;
}

function isOneCharacter(s: string): boolean {
  const cp = s.codePointAt(0);
  return cp !== undefined && s.length === (cp > 0xffff ? 2 : 1);
}

// Walks the text once, a character (code point) at a time: each character
// equal (case-insensitively) to the next unmatched query character consumes
// it. The match and the highlighting both come from this walk, so they never
// disagree.
function walk(query: string, text: string): { parts: MatchPart[]; matched: boolean } {
  const q = Array.from(query, fold);
  const parts: MatchPart[] = [];
  let at = 0;
  for (const ch of text) {
    const hit = at < q.length && fold(ch) === q[at];
    if (hit) at++;
    const last = parts[parts.length - 1];
    if (last && last.hit === hit) last.text += ch;
    else parts.push({ text: ch, hit });
  }
  return { parts, matched: at === q.length };
}

export function fuzzyMatch(query: string, text: string): boolean {
  return walk(query, text).matched;
}

// The label cut into runs of matched and unmatched characters; with an empty
// query, the plain label.
export function matchParts(query: string, label: string): MatchPart[] {
  if (query === "") return label === "" ? [] : [{ text: label, hit: false }];
  return walk(query, label).parts;
}
