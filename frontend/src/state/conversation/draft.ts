// The reducer's working copy of a conversation: reduce() changes the
// draft, never the state it was given, and copies each part only once.
import type { Conversation, Item } from "./model";

export class Draft {
  s: Conversation;
  private itemsCopied = false;
  constructor(prev: Conversation) {
    this.s = { ...prev, toolAt: prev.toolAt, blockAt: prev.blockAt, held: prev.held, subagentAt: prev.subagentAt };
  }
  private items(): Item[] {
    if (!this.itemsCopied) {
      this.s.items = this.s.items.slice();
      this.itemsCopied = true;
    }
    return this.s.items;
  }
  add(item: DistributiveOmit<Item, "key">): number {
    const items = this.items();
    items.push({ ...item, key: this.s.nextKey++ } as Item);
    const at = items.length - 1;
    if (this.indexed === items) this.note(at, items[at]!);
    return at;
  }
  get(i: number): Item | undefined {
    return this.s.items[i];
  }
  set(i: number, item: Item): void {
    const items = this.items();
    const before = items[i];
    items[i] = item;
    if (this.indexed !== items) return;
    if (before?.kind === "checkpoint" && (item.kind !== "checkpoint" || item.id !== before.id)) this.indexed = null;
    else if (i === this.endAt && !(item.kind === "finished" && item.last)) this.endAt = -1;
    else this.note(i, item);
  }
  // The turn's end marked as the latest (there is at most one) and the
  // checkpoints already drawn, looked up once per draft and then kept as
  // items come: a stored thread of thousands of turns converts in one pass,
  // not one pass per turn. Dropped when the list is replaced.
  private indexed: Item[] | null = null;
  private endAt = -1;
  private checkpointIDs = new Set<string>();
  private index(): Item[] {
    const items = this.items();
    if (this.indexed === items) return items;
    this.indexed = items;
    this.endAt = -1;
    this.checkpointIDs = new Set();
    items.forEach((it, i) => this.note(i, it));
    return items;
  }
  private note(i: number, it: Item): void {
    if (it.kind === "finished" && it.last) this.endAt = i;
    else if (it.kind === "checkpoint") this.checkpointIDs.add(it.id);
  }
  hasCheckpoint(id: string): boolean {
    this.index();
    return this.checkpointIDs.has(id);
  }
  // Only the newest turn's end can be tried again.
  endIsNoLongerLatest(): void {
    const items = this.index();
    const it = this.endAt >= 0 ? items[this.endAt] : undefined;
    if (it && it.kind === "finished" && it.last) this.set(this.endAt, { ...it, last: false });
  }
  // The maps are copied once per draft, not once per entry: a timeline of
  // thousands of calls would otherwise copy a growing map for each one.
  private mapsCopied = false;
  private maps(): void {
    if (this.mapsCopied) return;
    this.s.toolAt = { ...this.s.toolAt };
    this.s.blockAt = { ...this.s.blockAt };
    this.mapsCopied = true;
  }
  mapTool(id: string, i: number): void {
    this.maps();
    this.s.toolAt[id] = i;
  }
  mapBlock(id: string, i: number): void {
    this.maps();
    this.s.blockAt[id] = i;
  }
  breakFlow(): void {
    this.s.openText = -1;
    this.closeBlock();
  }
  closeBlock(): void {
    const b = this.s.openBlock >= 0 ? this.s.items[this.s.openBlock] : undefined;
    if (b && b.kind === "tools" && !b.closed) this.set(this.s.openBlock, { ...b, closed: true });
    this.s.openBlock = -1;
  }
}

export type DistributiveOmit<T, K extends keyof T> = T extends unknown ? Omit<T, K> : never;
