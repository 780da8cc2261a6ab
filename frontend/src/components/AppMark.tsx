// The application mark: a flame.
export function AppMark({ size = 16, title }: { size?: number; title?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" role={title ? "img" : undefined} aria-hidden={title ? undefined : true}>
      {title ? <title>{title}</title> : null}
      <defs>
        <linearGradient id="velto-mark" x1="0" y1="1" x2="0" y2="0">
          <stop offset="0%" stopColor="#E0452B" />
          <stop offset="100%" stopColor="#FFB347" />
        </linearGradient>
      </defs>
      <path
        d="M12 2.5c.6 3.2 3.9 5.1 5.3 8.2 1.7 3.8-.4 8.9-5.3 9.8-4.7.8-8.1-2.9-7.6-6.9.3-2.4 1.9-3.9 2.9-5.1.2 1.7 1 2.9 2.2 3.3-.5-3.4.9-6.6 2.5-9.3z"
        fill="url(#velto-mark)"
      />
      <path d="M12.2 12.5c.3 1.6 2 2.5 2.2 4.2.2 1.7-1 3.1-2.6 3.1s-2.8-1.3-2.6-2.9c.2-1.3 1.1-2 1.6-2.6.1.7.5 1.2 1 1.4-.2-1.2.1-2.3.4-3.2z" fill="#FFD166" />
    </svg>
  );
}

export default AppMark;
