// The hosted auth service's client is fetched only when a page first needs it.
import { describe, expect, test, vi } from "vitest";

const made = vi.hoisted(() => ({ clients: 0 }));
vi.mock("@supabase/auth-js", () => ({
  AuthClient: class {
    constructor() {
      made.clients += 1;
    }
    async getUser() {
      return { data: { user: { id: "u-1", email: "ana@example.com" } }, error: null };
    }
  },
}));

describe("auth client", () => {
  test("no client is made to learn that nobody is signed in, and one made is asked", async () => {
    const { authClient, currentAuthUser } = await import("./authClient");
    expect(await currentAuthUser()).toBeNull();
    expect(made.clients).toBe(0);
    const client = await authClient();
    expect(await authClient()).toBe(client);
    expect(made.clients).toBe(1);
    expect(await currentAuthUser()).toEqual({ id: "u-1", email: "ana@example.com" });
  });
});
