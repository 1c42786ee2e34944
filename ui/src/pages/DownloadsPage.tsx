// Downloads: every job of the download manager, active ones first, with its controls.
import { Cpu, Download, PackageCheck, Sparkles, X } from "lucide-react";
import { api } from "../api";
import { EmptyState } from "../components/controls";
import { nameDirection } from "../format";
import { useI18n } from "../i18n/context";
import { showError } from "../state/actions";
import { downloadsStore, installedStore } from "../state/stores";
import type { DownloadState, DownloadView } from "../types";
import { JobLine, jobTitle } from "../widgets/downloads";
import type { PageProps } from "./types";

const RANK: Record<DownloadState, number> = {
  running: 0,
  verifying: 0,
  installing: 0,
  paused: 1,
  error: 2,
  done: 3,
};

/** Jobs by state rank; jobs of equal rank keep the store's order (the sort is stable). */
export function sortJobs(jobs: Record<string, DownloadView>): DownloadView[] {
  return Object.values(jobs).sort((a, b) => (RANK[a.state] ?? 0) - (RANK[b.state] ?? 0));
}

/**
 * The model's or engine's name in its own direction (a name the user gave may mix scripts), then, set apart in
 * lighter type, the dictionary's words for what the job fetches (a variant such as "GPU · Vulkan" holds a
 * separator of its own).
 */
function JobTitle({ job }: { job: DownloadView }) {
  const { d, rtl } = useI18n();
  const { name, part } = jobTitle(job, d, installedStore.use());
  return (
    <div className="job-title grow">
      <b dir={nameDirection(name, rtl)}>{name}</b>
      {part ? <span dir="auto">{part}</span> : null}
    </div>
  );
}

export default function DownloadsPage({ go }: PageProps) {
  const { d } = useI18n();
  const jobs = sortJobs(downloadsStore.use());
  return (
    <div className="page">
      <div className="page-head">
        <h1>{d.downloads.title}</h1>
      </div>
      {jobs.length === 0 ? (
        <EmptyState icon={<Download size={30} />} title={d.downloads.empty} text={d.downloads.emptyText}>
          <button type="button" className="btn primary" onClick={() => go("store")}>
            {d.models.openStore}
          </button>
        </EmptyState>
      ) : (
        <div className="job-list">
          {jobs.map((job) => (
            <div key={job.id} className="job card">
              <div className="row gap8">
                <div className="engine-ico">
                  {job.state === "done" ? <PackageCheck size={18} /> : job.kind === "engine" ? <Cpu size={18} /> : <Sparkles size={18} />}
                </div>
                <JobTitle job={job} />
                {/* A finished job only leaves the list; a failed one leaves through its line's cancel, which
                    deletes its partial files too. */}
                {job.state === "done" ? (
                  <button
                    type="button"
                    className="icon-btn sm"
                    title={d.downloads.remove}
                    aria-label={d.downloads.remove}
                    onClick={() => api.dismiss(job.id).catch((e) => showError(d, e))}
                  >
                    <X size={15} />
                  </button>
                ) : null}
              </div>
              <JobLine job={job} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
