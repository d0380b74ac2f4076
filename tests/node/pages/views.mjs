// The main window's views as the screenshot and language tests reach them: each view loaded in a
// given language and theme, with scripted answers, through the file's harness.
import { bootScript, ok, settingsWith } from "./support.mjs";

/** The views of harness `h`; the pages opened go on `opened` (closed after each test). */
export function screenViews(h, opened) {
  const accounts = [{ email: "pat@example.com", last_used_at: 1, display_name: "Pat Jones" }];

  // Each view: how to reach it in a given language and theme.
  const views = {
    async boot(lang, theme) {
      const script = bootScript({ settings: settingsWith({ ui_language: lang, theme }) });
      delete script.refresh_session;
      h.hold("refresh_session");
      const page = await load(script, { sorvanel_signed_in_here: "1" }, true);
      await page.waitForSelector('[data-boot-stage="connecting"]');
      await page.clock.runFor(12_000);
      await page.waitForSelector('[data-boot-stage="stuck"] [data-help-row]');
      return page;
    },
    async onboarding(lang, theme) {
      const script = bootScript({ signedIn: false, settings: settingsWith({ ui_language: lang, theme }) });
      const page = await load({ ...script, list_saved_accounts: ok(accounts) }, { sorvanel_signed_in_here: "1", sorvanel_auto_signin_v1: "1" });
      await page.waitForSelector("[data-saved-accounts]");
      // The onboarding shows before the settings (and with them the page language) arrive.
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      return page;
    },
    async signup(lang, theme) {
      const script = bootScript({ signedIn: false, settings: settingsWith({ ui_language: lang, theme }) });
      const page = await load(script, { sorvanel_auto_signin_v1: "1" });
      await page.waitForSelector('[data-onboarding][data-mode="signup"]');
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      return page;
    },
    // Sign in with the password form open, and the password reset.
    async password(lang, theme) {
      const page = await views.onboarding(lang, theme);
      await page.click("[data-use-password]");
      await page.waitForSelector("[data-password-form]");
      return page;
    },
    async reset(lang, theme) {
      const page = await views.password(lang, theme);
      await page.click("[data-forgot]");
      await page.waitForSelector('[data-onboarding][data-mode="reset"]');
      return page;
    },
    async shell(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", user_name: "" });
      const page = await load(bootScript({ settings }), { sorvanel_signed_in_here: "1" });
      await page.waitForSelector("[data-tab]");
      await h.emit("sorv:mic", { kind: "muted", device: "USB Audio Device", lang, repeated: false });
      await h.emit("sorv:blocked", { code: "verify_required", email_sent: true, message: "", lang });
      await page.waitForSelector("[data-verify-banner]");
      return page;
    },
    async account(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", user_name: "Ana" });
      const page = await loadTab(bootScript({ settings }), "account", "[data-tile-value]");
      await page.click("[data-delete-account]");
      return page;
    },
    async home(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", user_name: "Ana" });
      const at = Math.floor(Date.UTC(2026, 4, 20, 9, 30) / 1000);
      const history = [
        { id: 2, timestamp: at, raw_text: "so um lets ship the update friday", polished_text: "Let's ship the update on Friday.", language: "en", app_context: "", duration_ms: 4000, speech_ms: 3000, word_count: 6, edited_text: null, edited_status: "edited" },
        { id: 1, timestamp: at - 3600, raw_text: "", polished_text: "Remind me to call the dentist about the appointment next week.", language: "en", app_context: "", duration_ms: 5000, speech_ms: 4000, word_count: 11, edited_text: null, edited_status: null },
      ];
      const page = await load(
        {
          ...bootScript({ settings }),
          get_stats: ok({ today_words: 240, week_words: 1830, month_words: 7420, total_words: 12_345, total_count: 300 }),
          get_me: ok({ email: "ana@example.com", lifetime: { words: 12_345, audio_seconds: 5400, active_dates: [] } }),
          list_history: ok(history),
          microphone_blocked: ok(false),
          pre_server_totals: ok({ words: 0, speech_ms: 0, dates: [] }),
        },
        { sorvanel_signed_in_here: "1" },
      );
      await page.waitForSelector("[data-history-row]");
      return page;
    },
    async snippets(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", voice_commands_off: ["dash"] });
      return loadTab(
        { ...bootScript({ settings }), list_snippets: ok([{ id: 1, trigger: "my address", expansion: "12 Rue Haute, 75001 Paris", uses: 4 }]) },
        "snippets",
        "[data-snippet]",
      );
    },
    async dictionary(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", term_packs: ["medical_en"] });
      return loadTab(
        { ...bootScript({ settings }), list_dict: ok([{ id: 1, term: "nakamura", replacement: "Nakamura" }, { id: 2, term: "ines", replacement: "Inés" }]) },
        "dictionary",
        "[data-entry]",
      );
    },
    async notes(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com" });
      const note = { slot: "default", body: "Groceries\nmilk, eggs, coffee", base: "Groceries\nmilk, eggs, coffee", revision: 2 };
      const second = { slot: "n2", body: "Launch checklist\n- docs\n- changelog", base: "", revision: 0 };
      const page = await load(
        { ...bootScript({ settings }), notes_list: ok([note, second]), notes_load_slot: ok(note), notes_sync_all: ok([]), notes_save_slot: ok(note) },
        { sorvanel_signed_in_here: "1" },
      );
      await page.click('[data-tab="notes"]');
      await page.waitForFunction(() => document.querySelector("[data-note-text]")?.value.startsWith("Groceries"));
      return page;
    },
    async styles(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com" });
      return loadTab({ ...bootScript({ settings }), get_me: ok({ is_owner: false }) }, "styles", "[data-styles-view]");
    },
    async meetings(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com" });
      const meeting = {
        id: "m1",
        title: "Weekly sync",
        started_at: Math.floor(Date.UTC(2026, 4, 20, 14, 5) / 1000),
        duration_ms: 1_925_000,
        kind: "video_call",
        notes: "",
        sections: { summary: "The launch moves to Friday; docs come first.", key_points: [{ point: "Launch on Friday", mentions: 2 }], decisions: ["Ship it"], action_items: ["Ana writes the changelog"] },
        transcript: "Speaker 1: hello",
      };
      return loadTab(
        { ...bootScript({ settings }), meeting_state: ok({ kind: "in_person", elapsed_ms: 65_000 }), output_kind: ok("headphones"), list_meetings: ok([meeting]) },
        "meetings",
        "[data-meeting]",
      );
    },
    async team(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com" });
      return loadTab(
        {
          ...bootScript({ settings }),
          team_get_info: ok({ team: { id: "t", name: "Acme Design", owner_user_id: "u1", max_seats: 5 }, role: "owner", member_count: 2, seats_remaining: 3 }),
          team_list_members: ok([
            { user_id: "u1", email: "ana@example.com", role: "owner", joined_at: "2026-01-05T10:00:00Z" },
            { user_id: "u2", email: "max@acme.test", role: "member", joined_at: "2026-03-01T10:00:00Z" },
          ]),
          team_list_invitations: ok([{ id: "i1", email: "bo@acme.test", expires_at: "2026-06-01T00:00:00Z", invite_url: "https://sorvanel.app/join?token=abc" }]),
        },
        "team",
        "[data-member]",
      );
    },
    async settings(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", user_name: "Ana" });
      return loadTab(
        { ...bootScript({ settings }), list_mics: ok([{ id: "usb", name: "USB Audio Device", is_default: true }]), mcp_client_status: ok([]) },
        "settings",
        "[data-settings-view]",
      );
    },
    async keys(lang, theme) {
      const settings = settingsWith({ ui_language: lang, theme, user_email: "ana@example.com", proxy_url: "" });
      const page = await load({ ...bootScript({ settings }) }, { sorvanel_signed_in_here: "1" });
      h.answer("has_api_key", ({ provider }) => provider === "groq");
      await page.click('[data-tab="keys"]');
      await page.waitForSelector("[data-keys-view]");
      return page;
    },
  };

  async function load(script, storage, keepHeld = false) {
    if (!keepHeld) h.answer("refresh_session", null);
    await h.script(script);
    const { page } = await h.open("/", { clock: true, storage });
    opened.push(page);
    return page;
  }

  // A signed-in main window on one tab, once `ready` shows.
  async function loadTab(script, tab, ready) {
    const page = await load(script, { sorvanel_signed_in_here: "1" });
    await page.click(`[data-tab="${tab}"]`);
    await page.waitForSelector(ready);
    return page;
  }

  return views;
}
