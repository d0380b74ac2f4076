// The team tab (with a backend URL): the user's team, its members and pending invitations; accept
// an invitation by its token; owners and admins invite, revoke and remove; members leave.
// Every call passes the settings' backend URL, which the core checks against its own setting.
// Invitation links are shown and copied, never opened.
import { useEffect, useState } from "preact/hooks";
import { api, dateFormat, localeTag, useUiLanguage, type Dictionary } from "../../runtime";
import { ConfirmDialog, COPIED_MS, copyText, EmptyState, errorText, Section, useFlash, useLive, ViewHeader } from "../controls";

export interface TeamViewProps {
  proxyUrl: string;
}
interface TeamInfo {
  team: { id: string; name: string; owner_user_id: string; max_seats: number };
  role: "owner" | "admin" | "member";
  member_count: number;
  seats_remaining: number;
}
interface Member {
  user_id: string;
  email: string;
  role: string;
  joined_at: string;
}
interface Invitation {
  id: string;
  email: string;
  expires_at: string;
  invite_url: string;
}

type View =
  | { phase: "loading" }
  | { phase: "error"; text: string }
  | { phase: "none" }
  | { phase: "team"; info: TeamInfo; members: Member[]; invitations: Invitation[] };

export default function TeamTab({ proxyUrl }: TeamViewProps) {
  const { lang, t } = useUiLanguage();
  const live = useLive();
  const [view, setView] = useState<View>({ phase: "loading" });
  const [token, setToken] = useState("");
  const [acceptError, setAcceptError] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [sending, setSending] = useState(false);
  const [inviteError, setInviteError] = useState<string | null>(null);
  const [created, setCreated] = useState<{ email: string; url: string } | null>(null);
  const [copied, flashCopied] = useFlash(COPIED_MS);
  const [confirm, setConfirm] = useState<{ kind: "remove"; member: Member } | { kind: "leave" } | null>(null);

  const load = async () => {
    setView({ phase: "loading" });
    try {
      const info = await api.teamGetInfo<TeamInfo | null>(proxyUrl);
      if (!live.current) return;
      if (!info || !info.team) {
        setView({ phase: "none" });
        return;
      }
      const manager = info.role === "owner" || info.role === "admin";
      const [members, invitations] = await Promise.all([
        api.teamListMembers<Member[]>(proxyUrl),
        manager ? api.teamListInvitations<Invitation[]>(proxyUrl) : Promise.resolve([] as Invitation[]),
      ]);
      if (live.current) {
        setView({ phase: "team", info, members: Array.isArray(members) ? members : [], invitations: Array.isArray(invitations) ? invitations : [] });
      }
    } catch (e) {
      if (live.current) setView({ phase: "error", text: errorText(e) });
    }
  };
  useEffect(() => void load(), [proxyUrl]);

  const accept = async () => {
    setAcceptError(null);
    try {
      await api.teamAcceptInvite(proxyUrl, token.trim());
    } catch (e) {
      if (live.current) setAcceptError(errorText(e));
      return;
    }
    if (!live.current) return;
    setToken("");
    await load();
  };
  const invite = async () => {
    const address = email.trim();
    setSending(true);
    setInviteError(null);
    try {
      const r = await api.teamInvite<{ invite_url?: string }>(proxyUrl, address);
      if (!live.current) return;
      setCreated({ email: address, url: typeof r?.invite_url === "string" ? r.invite_url : "" });
      setEmail("");
      await load();
    } catch (e) {
      if (live.current) setInviteError(errorText(e));
    } finally {
      if (live.current) setSending(false);
    }
  };
  const change = async (call: () => Promise<unknown>) => {
    try {
      await call();
    } catch {
      return; // not shown; the view stays as it is
    }
    if (live.current) await load();
  };
  const copy = async (url: string) => {
    if (await copyText(url)) flashCopied();
  };

  const header = (lede: string, title = t.team.title) => <ViewHeader eyebrow={t.team.eyebrow} title={title} lede={lede} />;

  let content;
  if (view.phase === "loading") {
    content = (
      <>
        {header(t.team.ledeLoading)}
        <Section title={t.team.membersTitle} id="members">
          <EmptyState title={t.team.loadingTitle}>{t.team.loadingBody}</EmptyState>
        </Section>
      </>
    );
  } else if (view.phase === "error") {
    content = (
      <>
        {header(t.team.ledeError)}
        <Section title={t.team.membersTitle} id="members">
          <div class="flex flex-col items-start gap-2" data-team-error>
            <div class="sv-error font-semibold">{t.team.errorTitle}</div>
            <div class="sv-muted text-sm">{view.text}</div>
            <button class="sv-btn sv-btn-small" onClick={() => void load()}>
              {t.team.tryAgain}
            </button>
          </div>
        </Section>
      </>
    );
  } else if (view.phase === "none") {
    content = (
      <>
        {header(t.team.ledeNone)}
        <Section
          title={t.team.haveInvite}
          note={
            <>
              {t.team.haveInviteNote1}
              <b>{t.team.haveInviteToken}</b>
              {t.team.haveInviteNote2}
            </>
          }
          id="accept"
        >
          <div class="flex gap-2">
            <input
              class="sv-input font-mono"
              placeholder={t.team.tokenPlaceholder}
              value={token}
              onInput={(e) => setToken((e.target as HTMLInputElement).value)}
              data-token
            />
            <button class="sv-btn sv-btn-primary" disabled={!token.trim()} onClick={() => void accept()} data-accept>
              {t.team.accept}
            </button>
          </div>
          {acceptError && (
            <p class="sv-error text-sm" data-accept-error>
              {acceptError}
            </p>
          )}
        </Section>
      </>
    );
  } else {
    const { info, members, invitations } = view;
    const manager = info.role === "owner" || info.role === "admin";
    const seats = info.seats_remaining;
    content = (
      <>
        {header(t.team.seatsUsed(info.member_count, info.team.max_seats, info.role), info.team.name || t.team.title)}
        <div class="grid grid-cols-2 gap-3">
          <div class="sv-pane !p-4" data-stat="members">
            <div class="sv-eyebrow">{t.team.statMembers}</div>
            <div class="mt-1 text-2xl font-bold">{info.member_count}</div>
          </div>
          <div class="sv-pane !p-4" data-stat="seats">
            <div class="sv-eyebrow">{t.team.statSeatsLeft}</div>
            <div class={`mt-1 text-2xl font-bold ${seats === 0 ? "sv-error" : "sv-ok"}`} data-seats-left>
              {seats}
            </div>
          </div>
        </div>
        <Section title={t.team.membersTitle} count={members.length} id="members">
          {members.length === 0 ? (
            <EmptyState title={t.team.noMembersTitle}>{t.team.noMembersBody}</EmptyState>
          ) : (
            <ul class="flex flex-col">
              {members.map((m) => (
                <MemberRow
                  key={m.user_id}
                  m={m}
                  t={t}
                  lang={lang}
                  isOwner={m.user_id === info.team.owner_user_id}
                  canRemove={manager && m.user_id !== info.team.owner_user_id}
                  onRemove={() => setConfirm({ kind: "remove", member: m })}
                />
              ))}
            </ul>
          )}
        </Section>
        {manager && (
          <Section title={t.team.inviteTitle} count={seats > 0 ? t.team.seatsLeft(seats) : undefined} id="invite">
            <div class="flex gap-2">
              <input
                class="sv-input"
                type="email"
                placeholder={t.team.invitePlaceholder}
                disabled={seats <= 0}
                value={email}
                onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
                data-invite-email
              />
              <button class="sv-btn sv-btn-primary" disabled={seats <= 0 || sending || !email.trim()} onClick={() => void invite()} data-invite>
                {sending ? t.team.sending : t.team.invite}
              </button>
            </div>
            {seats <= 0 && <p class="sv-error text-sm">{t.team.allSeatsUsed}</p>}
            {inviteError && (
              <p class="sv-error text-sm" data-invite-error>
                {inviteError}
              </p>
            )}
            {created && (
              <div class="flex flex-col gap-2 rounded-xl border border-[var(--line)] p-3" data-invite-created>
                <div class="sv-ok font-semibold">{t.team.inviteCreated(created.email)}</div>
                <div class="sv-muted text-sm">{t.team.inviteSendLink}</div>
                <div class="flex items-center gap-2">
                  <code class="min-w-0 flex-1 truncate rounded-lg bg-[var(--bg)] px-3 py-2 text-xs" data-invite-url>
                    {created.url}
                  </code>
                  <button class="sv-btn sv-btn-small" onClick={() => void copy(created.url)} data-copy-created>
                    {copied ? t.common.copied : t.common.copy}
                  </button>
                </div>
              </div>
            )}
          </Section>
        )}
        {manager && invitations.length > 0 && (
          <Section title={t.team.pendingTitle} count={invitations.length} id="pending">
            <ul class="flex flex-col">
              {invitations.map((inv) => (
                <li key={inv.id} class="flex flex-wrap items-center justify-between gap-2 border-t border-[var(--line)] py-2 first:border-t-0" data-invitation={inv.id}>
                  <div class="min-w-0">
                    <div class="truncate" data-invitation-email>
                      {inv.email}
                    </div>
                    <div class="sv-muted text-xs">{t.team.waitingToAccept}</div>
                  </div>
                  <div class="flex gap-2">
                    <button class="sv-btn sv-btn-small" title={t.team.copyLinkTitle} onClick={() => void copy(inv.invite_url)} data-copy-link>
                      {t.team.copyLink}
                    </button>
                    <button
                      class="sv-btn sv-btn-small sv-btn-danger"
                      title={t.team.revokeTitle}
                      onClick={() => void change(() => api.teamRevokeInvitation(proxyUrl, inv.id))}
                      data-revoke
                    >
                      {t.team.revoke}
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          </Section>
        )}
        {info.role === "member" && (
          <Section title={t.team.leaveTitle} note={t.team.leaveNote} id="leave">
            <button class="sv-btn sv-btn-danger self-start" onClick={() => setConfirm({ kind: "leave" })} data-leave>
              {t.team.leaveTeam}
            </button>
          </Section>
        )}
      </>
    );
  }

  return (
    <div class="flex flex-col gap-6" data-team-view={view.phase}>
      {content}
      {confirm && (
        <ConfirmDialog
          text={confirm.kind === "remove" ? t.team.confirmRemove(confirm.member.email) : t.team.leaveConfirm}
          confirm={confirm.kind === "remove" ? t.team.remove : t.team.leaveTeam}
          cancel={t.common.cancel}
          danger
          onClose={() => setConfirm(null)}
          onConfirm={() => {
            const c = confirm;
            void change(() => (c.kind === "remove" ? api.teamRemoveMember(proxyUrl, c.member.user_id) : api.teamLeave(proxyUrl)));
          }}
        />
      )}
    </div>
  );
}

function MemberRow(props: { m: Member; t: Dictionary; lang: string; isOwner: boolean; canRemove: boolean; onRemove(): void }) {
  const { m, t } = props;
  const joined = new Date(m.joined_at);
  const date = Number.isNaN(joined.getTime()) ? m.joined_at : dateFormat(localeTag(props.lang)).format(joined);
  return (
    <li class="flex items-center gap-3 border-t border-[var(--line)] py-2 first:border-t-0" data-member={m.user_id}>
      <span class="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-[var(--acc)] font-bold text-white" aria-hidden="true">
        {[...(m.email ?? "?")][0]?.toUpperCase() ?? "?"}
      </span>
      <div class="min-w-0 flex-1">
        <div class="flex items-center gap-2">
          <span class="truncate" data-member-email>
            {m.email}
          </span>
          {props.isOwner ? (
            <span class="rounded-full border border-[var(--line)] px-2 py-0.5 text-[10px] font-bold" data-badge="owner">
              {t.team.owner}
            </span>
          ) : (
            m.role === "admin" && (
              <span class="rounded-full border border-[var(--line)] px-2 py-0.5 text-[10px] font-bold" data-badge="admin">
                {t.team.admin}
              </span>
            )
          )}
        </div>
        <div class="sv-muted text-xs">{t.team.joined(date)}</div>
      </div>
      {props.canRemove && (
        <button class="sv-btn sv-btn-small sv-btn-danger" title={t.team.removeMember} onClick={props.onRemove} data-remove>
          {t.team.remove}
        </button>
      )}
    </li>
  );
}
