// The level meter of the recording overlay and the notetaker widget: 6 columns of 3 dots.
import type { CSSProperties } from "react";
import { METER_COLUMNS, METER_DOTS, dotCell, dotColour, dotGlow, dotIntensity } from "./meter";

export interface EmberMeterProps {
  level: number;
  ready: boolean;
  vertical?: boolean;
  dotSize?: number;
}

export function EmberMeter({ level, ready, vertical = false, dotSize = 4 }: EmberMeterProps) {
  const dots = [];
  for (let column = 0; column < METER_COLUMNS; column++) {
    for (let dot = 0; dot < METER_DOTS; dot++) {
      const intensity = dotIntensity(level, column, dot, ready);
      const { row, col } = dotCell(column, dot, vertical);
      const style: CSSProperties = {
        gridRow: row,
        gridColumn: col,
        width: dotSize,
        height: dotSize,
        backgroundColor: dotColour(column, intensity),
        boxShadow: dotGlow(column, intensity),
      };
      dots.push(
        <span
          key={`${column}-${dot}`}
          className={!ready && column === 0 ? "ember-dot ember-dot-waiting" : "ember-dot"}
          data-column={column}
          data-dot={dot}
          data-intensity={intensity.toFixed(2)}
          style={style}
        />,
      );
    }
  }
  return (
    <div className={vertical ? "ember-meter ember-meter-vertical" : "ember-meter"} aria-hidden="true">
      {dots}
    </div>
  );
}

export default EmberMeter;
