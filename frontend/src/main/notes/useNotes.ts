// The notes list of the page: the first page for the current query, reloaded (as deep as it was
// shown) after every change to the library, and further pages on request.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../../lib/commands";
import { useEvent } from "../../lib/hooks";
import type { NoteRow, NoteSort } from "../../lib/pendingCommands";
import { PAGE_SIZE, appendRows, buildQuery, reloadLimit, type Filters } from "./notesRules";

export interface NotesList {
  rows: NoteRow[] | null;
  total: number;
  loading: boolean;
  loadMore: () => void;
  searching: boolean;
  // Why the current search gave nothing, when the library refused it (too many words, say).
  error: string | null;
}

export function useNotes(view: "all" | "upcoming", search: string, filters: Filters, sort: NoteSort): NotesList {
  const [rows, setRows] = useState<NoteRow[] | null>(null);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [changes, setChanges] = useState(0);
  // Guards, read synchronously by the scroll handler: the rows held, the loading flag, the number
  // of the latest request (older answers are dropped), the depth to reload and its key.
  const held = useRef<{ rows: NoteRow[] | null; total: number }>({ rows: null, total: 0 });
  const busy = useRef(false);
  const request = useRef(0);
  const depth = useRef(0);
  const lastKey = useRef<string | null>(null);

  useEvent("notetaker-meetings-changed", () => setChanges((n) => n + 1));
  useEffect(
    () => () => {
      request.current += 1;
    },
    [],
  );

  const key = JSON.stringify([view, search, filters, sort]);
  useEffect(() => {
    if (view === "upcoming") return;
    if (key !== lastKey.current) {
      lastKey.current = key;
      depth.current = 0;
    }
    const id = ++request.current;
    busy.current = true;
    setLoading(true);
    const done = (next: { rows: NoteRow[]; total: number }, refused: string | null = null) => {
      if (id !== request.current) return;
      held.current = next;
      setRows(next.rows);
      setTotal(next.total);
      setError(refused);
      busy.current = false;
      setLoading(false);
    };
    commands
      .notetakerListNotes(buildQuery(search, filters, sort, 0, reloadLimit(depth.current)))
      .then((r) => {
        if (r.status === "ok") {
          if (id === request.current) depth.current = r.data.rows.length;
          done({ rows: r.data.rows, total: r.data.total });
        } else done({ rows: [], total: 0 }, r.error);
      })
      .catch(() => done({ rows: [], total: held.current.total }));
  }, [key, changes]); // eslint-disable-line react-hooks/exhaustive-deps

  const loadMore = useCallback(() => {
    const { rows: have, total: all } = held.current;
    if (busy.current || have === null || have.length >= all) return;
    const id = request.current;
    busy.current = true;
    setLoading(true);
    commands
      .notetakerListNotes(buildQuery(search, filters, sort, have.length, PAGE_SIZE))
      .then((r) => {
        if (id !== request.current || r.status !== "ok") return;
        const next = appendRows(held.current.rows ?? [], r.data.rows);
        depth.current = next.length;
        held.current = { rows: next, total: r.data.total };
        setRows(next);
        setTotal(r.data.total);
      })
      .catch(() => {})
      .finally(() => {
        if (id !== request.current) return;
        busy.current = false;
        setLoading(false);
      });
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  return { rows, total, loading, loadMore, searching: search.trim() !== "", error };
}
