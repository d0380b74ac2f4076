// The team view in Chromium with the team commands scripted: owner, admin and member views, the
// seats counter, invitations (created tile, copy, pending list, revoke), accept and leave.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { bootScript, err, ok, settingsWith, until } from "./support.mjs";

const PROXY = "https://api.sorvanel.app";
const { h, opened } = harnessForFile({
  mode: "scripted",
  prepare: (h) => h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin }),
});

const settings = settingsWith({ user_email: "ana@example.com", proxy_url: PROXY });
const info = (role, seats = 2) => ({
  team: { id: "t1", name: "Acme <i>Design</i>", owner_user_id: "u-owner", max_seats: 5 },
  role,
  member_count: 5 - seats,
  seats_remaining: seats,
});
const members = [
  { user_id: "u-owner", email: "olga@acme.test", role: "owner", joined_at: "2026-01-05T10:00:00Z" },
  { user_id: "u-admin", email: "ana@example.com", role: "admin", joined_at: "2026-02-01T10:00:00Z" },
  { user_id: "u-m", email: "<img src=x onerror=\"window.__pwned=1\">max@acme.test", role: "member", joined_at: "2026-03-01T10:00:00Z" },
];
const invitations = [
  { id: "i1", email: "bo@acme.test", expires_at: "2026-06-01T00:00:00Z", invite_url: "https://sorvanel.app/join?token=abc" },
  { id: "i2", email: "cy@acme.test", expires_at: "2026-06-01T00:00:00Z", invite_url: "https://sorvanel.app/join?token=def" },
];

async function openTeam(script) {
  await h.script({ ...bootScript({ settings }), team_list_members: ok(members), team_list_invitations: ok(invitations), ...script });
  const { page } = await h.open("/", { storage: { sorvanel_signed_in_here: "1" } });
  opened.push(page);
  await page.click('[data-tab="team"]');
  await page.waitForSelector('[data-team-view]:not([data-team-view="loading"])');
  return page;
}

test("admin: Remove on every row but the owner's, invite tile and copy, pending count, every call with the backend URL", async () => {
  const page = await openTeam({ team_get_info: ok(info("admin")), team_invite: ok({ invite_url: "https://sorvanel.app/join?token=new", expires_at: "x", reused: false }) });
  assert.equal(await page.textContent("[data-view-header] h1"), "Acme <i>Design</i>");
  assert.equal(await page.textContent("[data-view-header] p"), "3 of 5 seats used · You are admin.");
  assert.deepEqual(await page.$$eval("[data-member]", (els) => els.map((e) => [e.dataset.member, !!e.querySelector("[data-remove]")])), [
    ["u-owner", false],
    ["u-admin", true],
    ["u-m", true],
  ]);
  assert.equal(await page.textContent('[data-member="u-owner"] [data-badge]'), "OWNER");
  assert.equal(await page.textContent('[data-member="u-admin"] [data-badge]'), "ADMIN");
  assert.equal(await page.textContent('[data-member="u-m"] [data-member-email]'), '<img src=x onerror="window.__pwned=1">max@acme.test');
  assert.equal(await page.$("[data-member] img"), null);
  assert.equal(await page.textContent('[data-section="pending"] [data-count]'), "2");
  assert.equal(await page.getAttribute("[data-seats-left]", "class").then((c) => c.includes("sv-ok")), true);

  await page.fill("[data-invite-email]", "  dee@acme.test ");
  await page.click("[data-invite]");
  await page.waitForSelector("[data-invite-created]");
  assert.deepEqual(h.callsOf("team_invite")[0], { proxyUrl: PROXY, email: "dee@acme.test" });
  assert.equal(await page.textContent("[data-invite-url]"), "https://sorvanel.app/join?token=new");
  assert.equal(await page.inputValue("[data-invite-email]"), "");
  // Copying a pending invitation's link shows Copied on the created tile.
  await page.click('[data-invitation="i2"] [data-copy-link]');
  await page.waitForFunction(() => document.querySelector("[data-copy-created]").textContent === "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://sorvanel.app/join?token=def");
  assert.equal(await page.textContent('[data-invitation="i2"] [data-copy-link]'), "Copy link");

  await h.script({ team_revoke_invitation: ok(null), team_remove_member: ok(null) });
  await page.click('[data-invitation="i1"] [data-revoke]');
  await until(() => h.callsOf("team_revoke_invitation").length === 1, { what: "revoke" });
  assert.deepEqual(h.callsOf("team_revoke_invitation")[0], { proxyUrl: PROXY, invitationId: "i1" });
  await page.click('[data-member="u-m"] [data-remove]');
  assert.match(await page.textContent("[data-confirm] p"), /^Remove <img .*max@acme\.test from the team\?$/);
  await page.click("[data-confirm-yes]");
  await until(() => h.callsOf("team_remove_member").length === 1, { what: "remove" });
  assert.deepEqual(h.callsOf("team_remove_member")[0], { proxyUrl: PROXY, userId: "u-m" });
  await until(() => h.callsOf("team_get_info").length >= 3, { what: "reloads" });
  assert.ok(h.calls().filter((c) => c.cmd.startsWith("team_")).every((c) => c.args.proxyUrl === PROXY));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("owner with no seat left: the invite field and button disabled, the counter rose", async () => {
  const page = await openTeam({ team_get_info: ok(info("owner", 0)) });
  assert.equal(await page.isDisabled("[data-invite-email]"), true);
  assert.equal(await page.isDisabled("[data-invite]"), true);
  assert.match(await page.getAttribute("[data-seats-left]", "class"), /sv-error/);
  assert.match(await page.textContent('[data-section="invite"]'), /All seats used\. Remove a member to invite another\./);
  assert.equal(await page.$('[data-member="u-owner"] [data-remove]'), null);
});

test("member: no invite, pending or Remove; leaving reloads into the no-team state", async () => {
  const page = await openTeam({ team_get_info: ok(info("member")), team_leave: ok(null) });
  assert.equal(await page.$('[data-section="invite"]'), null);
  assert.equal(await page.$('[data-section="pending"]'), null);
  assert.equal(await page.$("[data-remove]"), null);
  assert.equal(h.callsOf("team_list_invitations").length, 0);
  await h.script({ team_get_info: ok(null) });
  await page.click("[data-leave]");
  await page.click("[data-confirm-yes]");
  await page.waitForSelector('[data-team-view="none"]');
  assert.deepEqual(h.callsOf("team_leave")[0], { proxyUrl: PROXY });
});

test("no team: accept sends the trimmed token and shows a failure; a load failure offers Try again", async () => {
  const page = await openTeam({ team_get_info: ok(null), team_accept_invite: err("invitation expired") });
  assert.equal(await page.isDisabled("[data-accept]"), true);
  await page.fill("[data-token]", "  tok-123 ");
  await page.click("[data-accept]");
  await page.waitForSelector("[data-accept-error]");
  assert.equal(await page.textContent("[data-accept-error]"), "invitation expired");
  assert.deepEqual(h.callsOf("team_accept_invite")[0], { proxyUrl: PROXY, tokenStr: "tok-123" });
  await page.close();
  const failing = await openTeam({ team_get_info: err("proxy_url does not match the settings") });
  await failing.waitForSelector("[data-team-error]");
  assert.match(await failing.textContent("[data-team-error]"), /proxy_url does not match the settings/);
  await h.script({ team_get_info: ok(info("member")) });
  await failing.click("[data-team-error] button");
  await failing.waitForSelector('[data-team-view="team"]');
});

test("the confirmation is modal for the keyboard: focus on Cancel, Tab and Shift+Tab stay in it, Escape cancels, the focus goes back", async () => {
  const page = await openTeam({ team_get_info: ok(info("admin")), team_remove_member: ok(null), team_revoke_invitation: ok(null) });
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return e?.dataset?.confirmNo !== undefined ? "cancel" : e?.dataset?.confirmYes !== undefined ? "confirm" : e?.closest?.("[data-member]") ? `row ${e.closest("[data-member]").dataset.member}` : (e?.textContent ?? "").trim() || e?.tagName;
  });
  // To the last member's Remove by keyboard.
  for (let i = 0; i < 60 && (await focused()) !== "row u-m"; i++) await page.keyboard.press("Tab");
  assert.equal(await focused(), "row u-m");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-confirm]");
  assert.equal(await focused(), "cancel");
  // Round and round inside it, both ways.
  const order = [];
  for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    order.push(await focused());
  }
  assert.deepEqual(order, ["confirm", "cancel", "confirm", "cancel", "confirm", "cancel", "confirm"]);
  // Nothing behind it can be reached or activated.
  assert.equal(await page.evaluate(() => !!document.querySelector('[data-invitation="i1"] [data-revoke]').closest("[inert]")), true);
  await page.evaluate(() => document.querySelector('[data-invitation="i1"] [data-revoke]').focus());
  assert.equal(await focused(), "confirm");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-confirm]", { state: "detached" });
  assert.equal(await focused(), "row u-m");
  assert.equal(await page.evaluate(() => document.querySelector("[inert]")), null);
  // Cancel by keyboard: the same way back; then confirm by keyboard.
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-confirm]");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-confirm]", { state: "detached" });
  assert.equal(await focused(), "row u-m");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await until(() => h.callsOf("team_remove_member").length === 1, { what: "remove" });
  assert.deepEqual(h.callsOf("team_remove_member")[0], { proxyUrl: PROXY, userId: "u-m" });
  assert.equal(h.callsOf("team_revoke_invitation").length, 0);
});

test("counts follow the plural rules of the page language: one seat left, one seat of one", async () => {
  const one = (max, left) => ({ team: { id: "t1", name: "Acme", owner_user_id: "u-owner", max_seats: max }, role: "owner", member_count: max - left, seats_remaining: left });
  const cases = [
    ["en", "1 of 2 seats used · You are owner.", "1 seat left", "1 of 1 seat used · You are owner."],
    ["es", "1 de 2 lugares usados · Tu rol: owner.", "Queda 1 lugar", "1 de 1 lugar usado · Tu rol: owner."],
    ["fr", "1 place utilisée sur 2 · Vous êtes propriétaire.", "1 place restante", "1 place utilisée sur 1 · Vous êtes propriétaire."],
    ["de", "1 von 2 Plätzen belegt · Du bist Inhaber.", "1 Platz frei", "1 von 1 Platz belegt · Du bist Inhaber."],
    ["pt", "1 de 2 vagas usadas · Você é proprietário.", "1 vaga restante", "1 de 1 vaga usada · Você é proprietário."],
    ["ja", "2 席中 1 席を使用中 · あなたはオーナーです。", "残り 1 席", "1 席中 1 席を使用中 · あなたはオーナーです。"],
  ];
  for (const [lang, usedOfTwo, left, usedOfOne] of cases) {
    const inLang = settingsWith({ user_email: "ana@example.com", proxy_url: PROXY, ui_language: lang });
    for (const [max, leftSeats, lede, count] of [
      [2, 1, usedOfTwo, left],
      [1, 0, usedOfOne, null],
    ]) {
      await h.script({ ...bootScript({ settings: inLang }), team_list_members: ok([]), team_list_invitations: ok([]), team_get_info: ok(one(max, leftSeats)) });
      const { page } = await h.open("/", { storage: { sorvanel_signed_in_here: "1" } });
      opened.push(page);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.click('[data-tab="team"]');
      await page.waitForSelector('[data-team-view="team"]');
      assert.equal(await page.textContent("[data-view-header] p"), lede, `${lang}, ${max} seats`);
      if (count) assert.equal(await page.textContent('[data-section="invite"] [data-count]'), count, lang);
      await page.close();
    }
  }
});
