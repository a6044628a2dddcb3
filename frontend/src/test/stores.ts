// Puts every page-wide store back to its first state between tests.
import { useSkippedProfilesStore, useStreamStatusStore, useViewStore } from '../stores/app-stores';
import { useConfirmStore } from '../stores/confirm';
import { useEventStore } from '../stores/event-store';
import { useCatalogDriftStore } from '../stores/catalog-drift';
import { useUpdateAvailabilityStore } from '../stores/game-updates';
import { useNavGuardStore } from '../stores/nav-guard';
import { useUpdateStore } from '../stores/update-store';

const stores = [useSkippedProfilesStore, useStreamStatusStore, useViewStore, useConfirmStore, useEventStore, useNavGuardStore, useCatalogDriftStore, useUpdateAvailabilityStore, useUpdateStore];
const initial = stores.map((store) => store.getState());

export function resetStores(): void {
  stores.forEach((store, index) => (store as { setState: (s: unknown, replace: true) => void }).setState(initial[index], true));
}
