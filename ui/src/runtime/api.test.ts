import { afterEach, describe, expect, test, vi } from "vitest";
import { api } from "./api";

type Message = { cmd: string; args: Record<string, unknown>; label: string };
const g = globalThis as unknown as { __sorvInvoke?: (m: Message) => Promise<unknown> };

/** Answers every call with `answer(cmd)` and records what was sent. */
function fakeShell(answer: (cmd: string) => { ok: boolean; value: unknown }) {
  const sent: Message[] = [];
  g.__sorvInvoke = vi.fn(async (m: Message) => {
    sent.push(JSON.parse(JSON.stringify(m)));
    return answer(m.cmd);
  });
  return sent;
}

afterEach(() => {
  delete g.__sorvInvoke;
});

describe("api wrapper", () => {
  test("defaults are filled in and keys go out in order", async () => {
    const sent = fakeShell(() => ({ ok: true, value: null }));
    await api.listHistory();
    await api.startSignin();
    await api.startMeeting("video_call");
    await api.listMeetings(10);
    await api.startSignin("create", "google");
    await api.updateSnippet(3, "brb", "be right back");
    expect(sent.map((m) => [m.cmd, JSON.stringify(m.args)])).toEqual([
      ["list_history", '{"limit":50,"offset":0}'],
      ["start_signin", '{"page":"signin","provider":null}'],
      ["start_meeting", '{"kind":"video_call","participantConsent":false}'],
      ["list_meetings", '{"limit":10,"offset":0}'],
      ["start_signin", '{"page":"create","provider":"google"}'],
      ["update_snippet", '{"id":3,"trigger":"brb","expansion":"be right back"}'],
    ]);
  });

  test("every method sends its own command; commands without arguments send {}", async () => {
    const sent = fakeShell(() => ({ ok: true, value: null }));
    await api.teamRevokeInvitation("https://b.example", 7);
    await api.clipSorvBar(1, 2, 3, 4);
    await api.settleSorvBar();
    await api.openExternal("https://example.com/x y");
    expect(sent).toEqual([
      { cmd: "team_revoke_invitation", args: { proxyUrl: "https://b.example", invitationId: 7 }, label: "main" },
      { cmd: "sorv_bar_clip", args: { x: 1, y: 2, w: 3, h: 4 }, label: "main" },
      { cmd: "settle_sorv_bar_notice", args: {}, label: "main" },
      { cmd: "open_external_url", args: { url: "https://example.com/x y" }, label: "main" },
    ]);
    expect(Object.keys(api)).toHaveLength(92);
  });

  test("errors reject with the command's error text", async () => {
    fakeShell(() => ({ ok: false, value: "Backend URL not configured" }));
    await expect(api.getMe()).rejects.toBe("Backend URL not configured");
  });

  test.each([
    ["systemIdleSeconds", null],
    ["microphoneBlocked", false],
    ["isBusy", true],
    ["isMsixPackage", false],
  ] as const)("%s never rejects: a failure gives %s", async (method, fallback) => {
    fakeShell(() => ({ ok: false, value: "boom" }));
    await expect(api[method]()).resolves.toBe(fallback);
    delete g.__sorvInvoke; // the core unreachable: no shell at all
    await expect(api[method]()).resolves.toBe(fallback);
  });

  test("successful answers pass through the fallback methods", async () => {
    fakeShell((cmd) => ({ ok: true, value: cmd === "system_idle_seconds" ? 42 : false }));
    await expect(api.systemIdleSeconds()).resolves.toBe(42);
    await expect(api.isBusy()).resolves.toBe(false);
  });
});
