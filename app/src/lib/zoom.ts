// Interface scale: the root font size is zoom × 16 px, so sizes in rem follow
// it and sizes in pixels do not. Kept as text under "skiv-zoom".

export const ZOOM_KEY = "skiv-zoom";
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;
export const ZOOM_STEP = 0.1;

// The stored factor, or 1 when there is none or it is not a usable number.
export function loadZoom(): number {
  let text: string | null = null;
  try {
    text = localStorage.getItem(ZOOM_KEY);
  } catch {
    // no storage: the default
  }
  if (text === null) return 1;
  const value = Number(text);
  return Number.isFinite(value) && value >= ZOOM_MIN && value <= ZOOM_MAX ? value : 1;
}

// Steps are added without rounding; only the limits cut them.
export const zoomIn = (zoom: number) => Math.min(ZOOM_MAX, zoom + ZOOM_STEP);
export const zoomOut = (zoom: number) => Math.max(ZOOM_MIN, zoom - ZOOM_STEP);

export function applyZoom(zoom: number): void {
  document.documentElement.style.fontSize = `${zoom * 16}px`;
  try {
    localStorage.setItem(ZOOM_KEY, String(zoom));
  } catch {
    // not kept, still applied
  }
}
