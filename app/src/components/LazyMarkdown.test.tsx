import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(cleanup);

describe("LazyMarkdown", () => {
  it("shows the text as it is until the renderer has loaded, then renders it", async () => {
    // A fresh copy of the module, whose renderer is not loaded yet.
    vi.resetModules();
    const { default: LazyMarkdown } = await import("./LazyMarkdown");
    const text = "**bold** <b>raw</b> | a |\n|---|\n| 1 |";
    const { container } = render(<LazyMarkdown text={text} />);
    expect(container.querySelector("[data-markdown-pending]")?.textContent).toBe(text);
    expect(container.querySelector("strong, b")).toBeNull();
    await waitFor(() => expect(container.querySelector("strong")?.textContent).toBe("bold"));
    expect(container.querySelector("[data-markdown-pending]")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    // Loaded once: the next one renders at once.
    const next = render(<LazyMarkdown text="*again*" />);
    expect(next.container.querySelector("em")?.textContent).toBe("again");
  });
});
