// Files imported as their text (Vite's "?raw").
declare module "*?raw" {
  const text: string;
  export default text;
}
