// The animated swirl mark: three fire blades around a core that swell with the level.
import { useId } from "react";
import { normaliseLevel } from "./meter";
import { addStyleOnce } from "./styleOnce";

const SWIRL_CSS = `
@keyframes velto-swirl { from { transform: rotate(0deg); } to { transform: rotate(360deg); } }
.velto-swirl-blades { transform-origin: 16px 16px; animation: velto-swirl 3.2s linear infinite; }
.velto-swirl-idle .velto-swirl-blades { animation-duration: 9s; }
.velto-swirl-idle { opacity: 0.92; }
.velto-swirl-scale { transform-origin: 16px 16px; transition: transform 120ms ease-out; }
.velto-swirl-core { transition: r 120ms ease-out; }
@media (prefers-reduced-motion: reduce) { .velto-swirl-blades { animation: none; } }
`;

const BLADE = "M16 16 C 14.2 11.4, 15.6 6.2, 20.6 3.4 C 19.4 7.6, 21.8 10.6, 21.2 13.8 C 20.6 16.2, 18.2 17.2, 16 16 Z";

export interface FireSwirlProps {
  level?: number;
  size?: number;
  idle?: boolean;
  className?: string;
  style?: React.CSSProperties;
}

export function FireSwirl({ level = 0, size = 32, idle = false, className, style }: FireSwirlProps) {
  addStyleOnce("velto-swirl", SWIRL_CSS);
  const gradient = `velto-fire-${useId().replace(/:/g, "")}`;
  const i = Math.sqrt(normaliseLevel(level));
  return (
    <svg
      className={["velto-swirl", idle ? "velto-swirl-idle" : "", className ?? ""].join(" ").trim()}
      width={size}
      height={size}
      viewBox="0 0 32 32"
      aria-hidden="true"
      style={style}
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="1" x2="1" y2="0">
          <stop offset="0%" stopColor="#E0452B" />
          <stop offset="55%" stopColor="#F78C3B" />
          <stop offset="100%" stopColor="#FFD166" />
        </linearGradient>
      </defs>
      <g className="velto-swirl-blades">
        <g className="velto-swirl-scale" style={{ transform: `scale(${0.94 + i * 0.1})` }}>
          {[0, 120, 240].map((angle) => (
            <path key={angle} d={BLADE} fill={`url(#${gradient})`} transform={`rotate(${angle} 16 16)`} />
          ))}
        </g>
      </g>
      <circle className="velto-swirl-core" cx="16" cy="16" r={3.1 + i * 1.6} fill="#FFD166" />
    </svg>
  );
}

export default FireSwirl;
