// The sidebar: the mark, the name and the tagline, the tabs the settings allow, and the account
// button with the avatar and the display name.
import { displayName, type Dictionary, type Settings } from "../runtime";
import { AvatarBadge, Mark } from "./marks";

export type TabId = "home" | "notes" | "meetings" | "snippets" | "dictionary" | "styles" | "account" | "team" | "keys" | "settings";

export interface TabSpec {
  id: TabId;
  colour: string;
  label: (t: Dictionary) => string;
}

const all: Array<TabSpec & { when: "always" | "proxy" | "noProxy" }> = [
  { id: "home", colour: "#a78bfa", label: (t) => t.tabs.home, when: "always" },
  { id: "notes", colour: "#38bdf8", label: (t) => t.tabs.notes, when: "always" },
  { id: "meetings", colour: "#10b981", label: (t) => t.tabs.meetings, when: "proxy" },
  { id: "snippets", colour: "#facc15", label: (t) => t.tabs.snippets, when: "always" },
  { id: "dictionary", colour: "#fb923c", label: (t) => t.tabs.dictionary, when: "always" },
  { id: "styles", colour: "#ec4899", label: (t) => t.tabs.styles, when: "always" },
  { id: "account", colour: "#a78bfa", label: (t) => t.tabs.account, when: "always" },
  { id: "team", colour: "#10b981", label: (t) => t.tabs.team, when: "proxy" },
  { id: "keys", colour: "#f59e0b", label: (t) => t.tabs.keys, when: "noProxy" },
  { id: "settings", colour: "#94a3b8", label: (t) => t.tabs.settings, when: "always" },
];

/** The tabs in display order: Meetings and Team with a backend URL, API Keys without one. */
export function tabsFor(proxySet: boolean): TabSpec[] {
  return all.filter((x) => x.when === "always" || (x.when === "proxy") === proxySet);
}

export function Sidebar(props: {
  tabs: TabSpec[];
  selected: TabId;
  onSelect(tab: TabId): void;
  settings: Settings;
  t: Dictionary;
}) {
  const { t, settings } = props;
  const email = typeof settings.user_email === "string" ? settings.user_email : "";
  const name = displayName(settings.user_name, email, t.account.accountFallback);
  return (
    <nav class="sv-sidebar flex w-60 shrink-0 flex-col gap-6 px-4 py-6">
      <div class="flex items-center gap-3 px-2">
        <Mark size={36} />
        <div class="min-w-0">
          <div class="text-lg font-bold leading-tight">Sorvanel</div>
          <div class="sv-muted text-xs leading-snug">
            <b class="text-[var(--acc)]">{t.settings.tagline1}</b>
            {t.settings.tagline2}
            <b class="text-[var(--acc)]">{t.settings.tagline3}</b>
          </div>
        </div>
      </div>
      <ul class="flex flex-col gap-1" role="tablist">
        {props.tabs.map((tab) => (
          <li key={tab.id}>
            <button
              role="tab"
              aria-selected={props.selected === tab.id}
              data-tab={tab.id}
              class={`sv-tab flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left ${props.selected === tab.id ? "sv-tab-on" : ""}`}
              onClick={() => props.onSelect(tab.id)}
            >
              <span class="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: tab.colour }} />
              <span class="truncate">{tab.label(t)}</span>
            </button>
          </li>
        ))}
      </ul>
      <button
        class="sv-tab mt-auto flex items-center gap-3 rounded-lg px-2 py-2 text-left"
        aria-label={t.tabs.account}
        title={email}
        data-account-button
        onClick={() => props.onSelect("account")}
      >
        <AvatarBadge email={email} size={34} />
        <span class="min-w-0">
          <span class="sv-muted block text-[10px] font-semibold tracking-wider">{t.settings.loggedInAs}</span>
          <span class="block truncate text-sm font-semibold" data-display-name>
            {name}
          </span>
        </span>
      </button>
    </nav>
  );
}
