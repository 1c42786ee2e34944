import type { PageProps } from "./types";

export default function StorePage(_props: PageProps) {
  return <div className="page" />;
}
