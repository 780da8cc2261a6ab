// Where a list opens beside its button, as a table: below while it fits, above when the room
// below is too small and there is more above, and never taller than the room it has.
import { describe, expect, it } from "vitest";
import { placeList } from "./listPlacement";

describe("list placement", () => {
  const window = { top: 0, bottom: 570 };
  it.each([
    ["a button at the top", { top: 100, bottom: 132 }, 240, { upward: false, maxHeight: 240 }],
    ["a button at the bottom edge", { top: 520, bottom: 552 }, 240, { upward: true, maxHeight: 240 }],
    ["a list that just fits below", { top: 286, bottom: 318 }, 240, { upward: false, maxHeight: 240 }],
    ["one pixel short below", { top: 287, bottom: 319 }, 240, { upward: true, maxHeight: 240 }],
    ["less room above than below", { top: 200, bottom: 232 }, 400, { upward: false, maxHeight: 326 }],
    ["more room above, but not enough", { top: 330, bottom: 362 }, 400, { upward: true, maxHeight: 318 }],
    ["a short list near the bottom", { top: 480, bottom: 512 }, 40, { upward: false, maxHeight: 40 }],
    ["a button below the edge", { top: 600, bottom: 632 }, 240, { upward: true, maxHeight: 240 }],
  ])("%s opens %j", (_name, button, natural, want) => {
    expect(placeList(button, natural, window)).toEqual(want);
  });

  it("counts the room inside the scrolling area, not the whole window", () => {
    expect(placeList({ top: 400, bottom: 432 }, 240, { top: 40, bottom: 450 })).toEqual({ upward: true, maxHeight: 240 });
    expect(placeList({ top: 60, bottom: 92 }, 240, { top: 40, bottom: 450 })).toEqual({ upward: false, maxHeight: 240 });
  });
});
