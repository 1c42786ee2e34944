import type { PageProps } from "./types";

export default function DownloadsPage(_props: PageProps) {
  return <div className="page" />;
}
