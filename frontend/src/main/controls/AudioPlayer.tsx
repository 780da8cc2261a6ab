// A small player for one recording: it finds the recording only on the first press, follows
// playback once per display frame, and seeks when the pointer lets go of the bar. One sound plays
// at a time: starting a player pauses the one that played before. The length shown is the one
// the engine knows last: `length` (the history's word for it) from the start, then the
// metadata's once loaded (a WAV whose header was never finished says nothing there), and the
// end of playback at the latest.
import { Loader2, Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { isObjectAddress } from "../../lib/recordingAddress";
import { clock, filledShare } from "../pages/historyRules";

interface Playing {
  pause(): void;
}

// The player that plays now, shared by every player of the page.
let current: Playing | null = null;

export function AudioPlayer({ resolve, length = 0 }: { resolve: () => Promise<string | null>; length?: number }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [address, setAddress] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(length);
  const [position, setPosition] = useState(0);
  const dragging = useRef(false);
  const dragTo = useRef(0);
  const autoPlay = useRef(false);
  const self = useRef<Playing>({ pause: () => audio.current?.pause() });

  const release = () => {
    if (current === self.current) current = null;
  };
  const learnLength = (el: HTMLAudioElement) => {
    if (Number.isFinite(el.duration) && el.duration > 0) setDuration(el.duration);
  };

  // Until the recording itself is loaded, the length is the one its entry gives (an entry
  // updated in place may bring it).
  useEffect(() => {
    if (!address && length > 0) setDuration(length);
  }, [address, length]);

  // The address in use is released when it changes or the player goes away.
  useEffect(() => {
    return () => {
      if (address && isObjectAddress(address)) URL.revokeObjectURL(address);
    };
  }, [address]);
  useEffect(
    () => () => {
      audio.current?.pause();
      release();
    },
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // The position follows playback on every frame while playing and not dragging.
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const follow = () => {
      if (!dragging.current && audio.current) setPosition(audio.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  // Letting go of the pointer anywhere seeks to the last chosen position.
  useEffect(() => {
    const up = () => {
      if (!dragging.current) return;
      dragging.current = false;
      if (audio.current) audio.current.currentTime = dragTo.current;
    };
    window.addEventListener("pointerup", up);
    window.addEventListener("mouseup", up);
    window.addEventListener("touchend", up);
    return () => {
      window.removeEventListener("pointerup", up);
      window.removeEventListener("mouseup", up);
      window.removeEventListener("touchend", up);
    };
  }, []);

  const start = async (el: HTMLAudioElement, failure: string) => {
    if (current && current !== self.current) current.pause();
    current = self.current;
    try {
      await el.play();
    } catch (e) {
      console.error(failure, e);
      release();
    }
  };

  const press = async () => {
    const el = audio.current;
    if (!el) return;
    if (playing) {
      el.pause();
      return;
    }
    if (!address) {
      setLoading(true);
      const found = await resolve();
      setLoading(false);
      if (!found) return;
      autoPlay.current = true;
      setAddress(found);
      return;
    }
    await start(el, "Playback failed:");
  };

  // The first address obtained plays at once, as soon as the element has it.
  useEffect(() => {
    if (!address || !autoPlay.current || !audio.current) return;
    autoPlay.current = false;
    void start(audio.current, "Auto-play failed:");
  }, [address]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div className="audio-player" data-playing={playing || undefined}>
      <audio
        ref={audio}
        src={address ?? undefined}
        preload="metadata"
        onLoadedMetadata={(e) => {
          learnLength(e.currentTarget);
          setPosition(0);
        }}
        onDurationChange={(e) => learnLength(e.currentTarget)}
        onPlay={() => setPlaying(true)}
        onPause={() => {
          setPlaying(false);
          release();
        }}
        onEnded={(e) => {
          const el = e.currentTarget;
          const length = Number.isFinite(el.duration) && el.duration > 0 ? el.duration : el.currentTime;
          setPlaying(false);
          setDuration(length);
          setPosition(length);
          release();
        }}
      />
      <button type="button" className="player-button" aria-label={playing ? "Pause" : "Play"} title={playing ? "Pause" : "Play"} disabled={loading} onClick={() => void press()}>
        {loading ? <Loader2 size={12} className="spin" aria-hidden="true" /> : playing ? <Pause size={12} aria-hidden="true" /> : <Play size={12} aria-hidden="true" />}
      </button>
      <span className="player-time">{clock(position)}</span>
      <input
        type="range"
        className="player-seek"
        min={0}
        max={Number.isFinite(duration) ? duration : 0}
        step={0.01}
        value={Math.min(position, Number.isFinite(duration) ? duration : 0)}
        style={{ ["--slider-fill" as string]: `${filledShare(position, duration)}%` }}
        onPointerDown={() => (dragging.current = true)}
        onMouseDown={() => (dragging.current = true)}
        onTouchStart={() => (dragging.current = true)}
        onChange={(e) => {
          const v = Number(e.target.value);
          setPosition(v);
          if (dragging.current) dragTo.current = v;
          else if (audio.current) audio.current.currentTime = v;
        }}
        aria-label="Seek"
      />
      <span className="player-time">{clock(duration)}</span>
    </div>
  );
}
