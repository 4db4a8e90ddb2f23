// What jsdom lacks and the terminal needs to open.
if (typeof window.matchMedia !== "function") {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// jsdom has no canvas; without a context the terminal draws with the DOM and
// the WebGL renderer is skipped, as on a machine without WebGL.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

// jsdom has no pointer events: a mouse event with a pointer's fields stands in.
if (typeof window.PointerEvent === "undefined") {
  class PointerEventStandIn extends MouseEvent {
    pointerId: number;
    pointerType: string;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
      this.pointerType = init.pointerType ?? "mouse";
    }
  }
  window.PointerEvent = PointerEventStandIn as unknown as typeof PointerEvent;
}

// waitFor and findBy* give up after a second by default: too short when the
// suite shares a small machine with the rest of the build's tests.
import { configure } from "@testing-library/react";
configure({ asyncUtilTimeout: 10000 });

// The Markdown renderer is loaded on first use in the window; tests render
// with it at once (LazyMarkdown.test.tsx covers the wait).
import { loadMarkdown } from "../components/LazyMarkdown";
await loadMarkdown();
