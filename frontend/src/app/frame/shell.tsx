// The window frame: title bar above, sidebar and main column below.
import { useEffect } from 'react';
import { Banners } from './banners';
import { AreaErrorBoundary } from './error-boundary';
import { installKeyboardActivation } from './keyboard';
import { MainArea } from './main-area';
import { Sidebar } from './sidebar';
import { TitleBar } from './title-bar';
import { useUpdateOfferListener } from '../../features/gates/update-offer';

export function Shell() {
  useEffect(() => installKeyboardActivation(), []);
  useUpdateOfferListener();
  return (
    <div className="shell" data-testid="app-shell">
      <TitleBar />
      <AreaErrorBoundary>
        <div className="frame-body">
          <Sidebar />
          <div className="main-column">
            <Banners />
            <MainArea />
          </div>
        </div>
      </AreaErrorBoundary>
    </div>
  );
}
