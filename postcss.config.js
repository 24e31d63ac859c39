// The style sheet goes through Tailwind (utility classes) and Autoprefixer.
export default {
  plugins: {
    tailwindcss: {},
    autoprefixer: {},
  },
};
