import type { PageProps } from "./types";

export default function TranslatePage(_props: PageProps) {
  return <div className="page" />;
}
