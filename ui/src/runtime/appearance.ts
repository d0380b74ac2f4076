// How an account looks in the sidebar and the account view: the display name and the avatar,
// both derived from the e-mail by a 32-bit FNV-1a hash over its UTF-16 code units.

/** 32-bit FNV-1a over the UTF-16 code units of `text`, unsigned. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

const adjectives = [
  "Swift", "Quiet", "Bright", "Clear", "Steady", "Calm", "Keen", "Warm", "Nimble", "Bold", "Deft", "Crisp",
  "Fleet", "Sunny", "Brisk", "Amber", "Cobalt", "Copper", "Golden", "Silver", "Violet", "Coral", "Jade", "Ivory",
];
const animals = [
  "Otter", "Heron", "Falcon", "Marten", "Sparrow", "Lynx", "Wren", "Osprey", "Badger", "Kestrel", "Marlin", "Puffin",
  "Ibis", "Vireo", "Tern", "Sable", "Willow", "Cedar", "Aspen", "Harbor", "Meadow", "Summit", "River", "Ember",
];
const faces = [
  "🦦", "🦅", "🦉", "🦊", "🐢", "🐙", "🦩", "🐝", "🦔", "🐬", "🦜", "🐿️", "🦥", "🐨", "🦈",
  "🐧", "🦌", "🐇", "🦇", "🐳", "🐸", "🐼", "🐯", "🦁", "🐮", "🐷", "🐵", "🐺", "🦝", "🦘",
];
const accessories = ["🎩", "🧢", "👑", "🎓", "🕶️", "🎀", "🧣", "⛑️", "🎧", "🌸", "⭐", "🍄"];
const gradients: Array<[string, string]> = [
  ["#7c3aed", "#c026d3"], ["#2563eb", "#0891b2"], ["#059669", "#65a30d"], ["#ea580c", "#db2777"],
  ["#0d9488", "#4f46e5"], ["#c2410c", "#a16207"], ["#4338ca", "#7e22ce"], ["#be123c", "#9333ea"],
  ["#0369a1", "#7c3aed"], ["#15803d", "#0f766e"], ["#b45309", "#be123c"], ["#6d28d9", "#2563eb"],
];

/** The generated adjective-and-animal name of an e-mail ("" for an empty one). */
export function generatedName(email: string | null | undefined): string {
  const e = (email ?? "").trim();
  if (e === "") return "";
  const h = fnv1a(e.toLowerCase());
  return `${adjectives[h % 24]} ${animals[(h >>> 8) % 24]}`;
}

/** The trimmed name, else the generated name of the e-mail, else `fallback`. */
export function displayName(name: unknown, email: unknown, fallback = "Account"): string {
  const n = typeof name === "string" ? name.trim() : "";
  if (n !== "") return n;
  const g = generatedName(typeof email === "string" ? email : "");
  return g !== "" ? g : fallback;
}

export interface Avatar {
  face: string;
  accessory: string;
  from: string;
  to: string;
}

export function avatarFor(email: unknown): Avatar {
  const e = typeof email === "string" ? email.trim().toLowerCase() : "";
  const h = fnv1a(e === "" ? "anonymous" : e);
  const [from, to] = gradients[(h >>> 4) % 12];
  return { face: faces[(h >>> 16) % 30], accessory: accessories[(h >>> 24) % 12], from, to };
}
