// The application settings' place in the frame; the settings form comes with the settings view.
import { PageHeader } from '../../components/layout';

export function AppSettingsPlaceholder() {
  return (
    <div className="page" data-testid="appsettings-page">
      <PageHeader title="App settings" />
    </div>
  );
}
