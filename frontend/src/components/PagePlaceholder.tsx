// Stands in for a page that is not built yet, so its window shows that it loaded.
import { AppMark } from "./AppMark";

export function PagePlaceholder({ name }: { name: string }) {
  return (
    <div className="page-placeholder" data-page={name}>
      <AppMark size={28} />
      <span>{name}</span>
    </div>
  );
}
