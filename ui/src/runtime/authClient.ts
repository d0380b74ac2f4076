// The hosted auth service's client, one per page: password sign-in, the password-reset e-mail and
// the current user. No session persistence, no session detection in the address and no automatic
// refresh: the core keeps the session, the page only hands the tokens over.
import type { GoTrueClient, User } from "@supabase/auth-js";
import { AUTH_PUBLISHABLE_KEY, AUTH_URL } from "./config";

// The library is a chunk of its own, fetched when a page first needs the client (a password
// sign-in, a name saved): most starts never do, and the sign-in page runs without it.
let client: Promise<GoTrueClient> | null = null;

export function authClient(): Promise<GoTrueClient> {
  if (!client) {
    client = import("@supabase/auth-js").then(
      ({ AuthClient }) =>
        new AuthClient({
          url: `${AUTH_URL}/auth/v1`,
          headers: { apikey: AUTH_PUBLISHABLE_KEY, Authorization: `Bearer ${AUTH_PUBLISHABLE_KEY}` },
          persistSession: false,
          detectSessionInUrl: false,
          autoRefreshToken: false,
          // One page, one client: no cross-tab lock is needed, and the browser's lock API may be absent.
          lock: async (_name, _timeout, fn) => fn(),
        }),
      (error: unknown) => {
        client = null; // the next call fetches it again
        throw error;
      },
    );
  }
  return client;
}

/**
 * The user the auth client knows, or none. A client that was never made knows nobody (it keeps
 * no session between starts), so none is made to ask it.
 */
export async function knownAuthUser(): Promise<User | null> {
  if (!client) return null;
  try {
    const { data } = await (await client).getUser();
    return data.user ?? null;
  } catch {
    return null;
  }
}

/** The signed-in user's id and e-mail as the auth client knows them, or none. */
export async function currentAuthUser(): Promise<{ id: string; email: string | null } | null> {
  const user = await knownAuthUser();
  return user ? { id: user.id, email: user.email ?? null } : null;
}
