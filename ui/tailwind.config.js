/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./sorv-bar.html", "./src/**/*.{ts,tsx}"],
  darkMode: "class",
  theme: {
    extend: {
      colors: {
        bg: "rgb(var(--sv-bg) / <alpha-value>)",
        fg: "rgb(var(--sv-fg) / <alpha-value>)",
      },
      fontFamily: {
        sans: ['"Inter Variable"', "system-ui", "sans-serif"],
      },
    },
  },
  plugins: [],
};
