import type { PageProps } from "./types";

export default function ModelsPage(_props: PageProps) {
  return <div className="page" />;
}
