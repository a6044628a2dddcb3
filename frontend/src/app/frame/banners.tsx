// The banner row above the main area.
import { useSkippedProfilesStore } from '../../stores/app-stores';
import { skippedBannerText } from './texts';

export function Banners() {
  const paths = useSkippedProfilesStore((s) => s.paths);
  const dismissed = useSkippedProfilesStore((s) => s.dismissed);
  if (paths.length === 0 || dismissed) return null;
  return (
    <div className="banner banner-warning" role="status" data-testid="skipped-banner">
      <span>{skippedBannerText(paths)}</span>
      <button className="btn btn-small" onClick={() => useSkippedProfilesStore.getState().dismiss()}>
        Dismiss
      </button>
    </div>
  );
}
