// The hosted auth service's client, one per page: password sign-in, the password-reset e-mail and
// the current user. No session persistence, no session detection in the address and no automatic
// refresh: the core keeps the session, the page only hands the tokens over.
import { AuthClient, GoTrueClient } from "@supabase/auth-js";
import { AUTH_PUBLISHABLE_KEY, AUTH_URL } from "./config";

let client: GoTrueClient | null = null;

export function authClient(): GoTrueClient {
  if (!client) {
    client = new AuthClient({
      url: `${AUTH_URL}/auth/v1`,
      headers: { apikey: AUTH_PUBLISHABLE_KEY, Authorization: `Bearer ${AUTH_PUBLISHABLE_KEY}` },
      persistSession: false,
      detectSessionInUrl: false,
      autoRefreshToken: false,
      // One page, one client: no cross-tab lock is needed, and the browser's lock API may be absent.
      lock: async (_name, _timeout, fn) => fn(),
    });
  }
  return client;
}

/** The signed-in user's id and e-mail as the auth client knows them, or none. */
export async function currentAuthUser(): Promise<{ id: string; email: string | null } | null> {
  try {
    const { data } = await authClient().getUser();
    return data.user ? { id: data.user.id, email: data.user.email ?? null } : null;
  } catch {
    return null;
  }
}
