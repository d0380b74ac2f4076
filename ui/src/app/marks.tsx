// The product mark and the account's avatar badge, drawn by the shell and by its views.
import { avatarFor } from "../runtime";

export function Mark({ size = 40 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 40 40" aria-hidden="true" class="shrink-0">
      <defs>
        <linearGradient id="sv-mark" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#7c3aed" />
          <stop offset="1" stop-color="#ec4899" />
        </linearGradient>
      </defs>
      <circle cx="20" cy="20" r="20" fill="url(#sv-mark)" />
      <rect x="15.5" y="9" width="9" height="16" rx="4.5" fill="#fff" />
      <path d="M12 21a8 8 0 0 0 16 0M20 29v4" stroke="#fff" stroke-width="2.2" fill="none" stroke-linecap="round" />
    </svg>
  );
}

export function AvatarBadge({ email, size = 36 }: { email: unknown; size?: number }) {
  const a = avatarFor(email);
  return (
    <span
      data-avatar
      class="relative inline-flex shrink-0 items-center justify-center rounded-full"
      style={{ width: size, height: size, background: `linear-gradient(150deg, ${a.from}, ${a.to})` }}
      aria-hidden="true"
    >
      <span style={{ fontSize: size * 0.55, lineHeight: 1 }}>{a.face}</span>
      <span class="absolute" style={{ top: -size * 0.28, fontSize: size * 0.38, lineHeight: 1 }}>
        {a.accessory}
      </span>
    </span>
  );
}
