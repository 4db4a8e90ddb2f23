// The fuzzy match of the palette and the directory picker: a case-insensitive
// subsequence test. The query is taken as typed, so a blank must match a blank.

export interface MatchPart {
  text: string;
  hit: boolean;
}

// Walks the text once: each character equal (case-insensitively) to the next
// unmatched query character consumes it. The match and the highlighting both
// come from this walk, so they never disagree.
function walk(query: string, text: string): { parts: MatchPart[]; consumed: number } {
  const q = query.toLowerCase();
  const parts: MatchPart[] = [];
  let at = 0;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    const hit = at < q.length && ch.toLowerCase() === q[at];
    if (hit) at++;
    const last = parts[parts.length - 1];
    if (last && last.hit === hit) last.text += ch;
    else parts.push({ text: ch, hit });
  }
  return { parts, consumed: at };
}

export function fuzzyMatch(query: string, text: string): boolean {
  return walk(query, text).consumed === query.toLowerCase().length;
}

// The label cut into runs of matched and unmatched characters; with an empty
// query, the plain label.
export function matchParts(query: string, label: string): MatchPart[] {
  if (query === "") return label === "" ? [] : [{ text: label, hit: false }];
  return walk(query, label).parts;
}
