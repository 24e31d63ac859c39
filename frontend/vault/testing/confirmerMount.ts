// Mounts the Confirmer dialog into a page under test, with a password step whose
// callbacks and checks are counted on `window.__confirmer`.
import { mount } from 'svelte';
import ConfirmerHost from './ConfirmerHost.svelte';

export interface ConfirmerCounts {
  confirmed: number;
  cancelled: number;
  checked: string[];
}

export function mountPasswordConfirmer(rightPassword: string): ConfirmerCounts {
  const counts: ConfirmerCounts = { confirmed: 0, cancelled: 0, checked: [] };
  (window as unknown as { __confirmer: ConfirmerCounts }).__confirmer = counts;
  const target = document.createElement('div');
  document.body.append(target);
  mount(ConfirmerHost, {
    target,
    props: {
      configuration: {
        subject: 'deleteAllData',
        withConfirm: true,
        withPasswordConfirm: true,
        textToType: 'Qavo',
        onConfirmed: () => void (counts.confirmed += 1),
        onCancelled: () => void (counts.cancelled += 1),
        isValidPassword: (typed: string) => (counts.checked.push(typed), typed === rightPassword),
      },
    },
  });
  return counts;
}
