// The UI component kit: widgets, icon set and the helpers the views share.
// The style sheet is one module of its own: `import './ui/styles/app.css'` from the page's entry.
export { default as Icon } from './Icon.svelte';
export { default as Button } from './Button.svelte';
export { default as DangerButton } from './DangerButton.svelte';
export { default as Legend } from './Legend.svelte';
export { default as Fieldset } from './Fieldset.svelte';
export { default as TextInput } from './TextInput.svelte';
export { default as TextArea } from './TextArea.svelte';
export { default as Select } from './Select.svelte';
export { default as SectionTitle } from './SectionTitle.svelte';
export { default as Card } from './Card.svelte';
export { default as FormSection } from './FormSection.svelte';
export { default as ActionRow } from './ActionRow.svelte';
export { default as NameValue } from './NameValue.svelte';
export { default as Dialog } from './Dialog.svelte';
export { default as FocusTrap } from './FocusTrap.svelte';
export { default as ConfirmerContent } from './ConfirmerContent.svelte';
export { default as MeterBar } from './MeterBar.svelte';
export { default as OnOffIndicator } from './OnOffIndicator.svelte';
export { default as Spinner } from './Spinner.svelte';
export { default as LoadingLines } from './LoadingLines.svelte';
export { default as PasswordInput } from './PasswordInput.svelte';
export { default as ChoiceGroup } from './ChoiceGroup.svelte';
export { default as YesNoSwitch } from './YesNoSwitch.svelte';
export { default as RangeSlider } from './RangeSlider.svelte';

export * from './icons/iconSet';
export type { SelectOption } from './Select.svelte';
export { type ChoiceOption, type ColorCustomizer, yesNoColors } from './choice';
export { type ConfirmerButton, type ConfirmerNotification, typeMarkClass, waitsForText } from './confirmer';
export { focusableElements, firstAndLastFocusable, defaultFocusElement, focusDefault } from './focus';
export { isActivationKey, isEnterKey, isEscapeKey } from './keys';
export { newId, sanitizeId } from './ids';
export { debounce, roundTo } from './timing';
export { suggestPassword, shuffle, randomIndex } from './passwordSuggestion';
export { iconLength } from './iconDrawing';
