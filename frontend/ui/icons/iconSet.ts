// The icon set: 36 filled drawings on a 32 by 32 grid, drawn in the current
// text colour by the Icon view (`qz-fill-current`). Most drawings are Carbon
// icons (@carbon/icons, Apache License 2.0, shipped as
// licenses/carbon-icons-LICENSE.txt); two are our own.
import iconAddRaw from '@carbon/icons/svg/32/add.svg?raw';
import iconArrowLeftRaw from '@carbon/icons/svg/32/arrow--left.svg?raw';
import iconArrowRightRaw from '@carbon/icons/svg/32/arrow--right.svg?raw';
import iconChevronUpRaw from '@carbon/icons/svg/32/chevron--up.svg?raw';
import iconChevronSortRaw from '@carbon/icons/svg/32/chevron--sort.svg?raw';
import iconCloseRaw from '@carbon/icons/svg/32/close.svg?raw';
import iconCloudRaw from '@carbon/icons/svg/32/cloud.svg?raw';
import iconCloudOfflineRaw from '@carbon/icons/svg/32/cloud--offline.svg?raw';
import iconDocumentExportRaw from '@carbon/icons/svg/32/document--export.svg?raw';
import iconDocumentImportRaw from '@carbon/icons/svg/32/document--import.svg?raw';
import iconHomeRaw from '@carbon/icons/svg/32/home.svg?raw';
import iconInProgressRaw from '@carbon/icons/svg/32/in-progress.svg?raw';
import iconKeyboardRaw from '@carbon/icons/svg/32/keyboard.svg?raw';
import iconLightbulbRaw from '@carbon/icons/svg/32/idea.svg?raw';
import iconLoginRaw from '@carbon/icons/svg/32/login.svg?raw';
import iconMoonRaw from '@carbon/icons/svg/32/moon.svg?raw';
import iconMoonFilledRaw from '@carbon/icons/svg/32/asleep--filled.svg?raw';
import iconSunRaw from '@carbon/icons/svg/32/sun.svg?raw';
import iconNextFilledRaw from '@carbon/icons/svg/32/next--filled.svg?raw';
import iconPreviousFilledRaw from '@carbon/icons/svg/32/previous--filled.svg?raw';
import iconOverflowMenuVerticalRaw from '@carbon/icons/svg/32/overflow-menu--vertical.svg?raw';
import iconKeyRaw from '@carbon/icons/svg/32/password.svg?raw';
import iconQrCodeRaw from '@carbon/icons/svg/32/qr-code.svg?raw';
import iconRenewRaw from '@carbon/icons/svg/32/renew.svg?raw';
import iconSaveRaw from '@carbon/icons/svg/32/save.svg?raw';
import iconSettingsRaw from '@carbon/icons/svg/32/settings.svg?raw';
import iconStarRaw from '@carbon/icons/svg/32/star.svg?raw';
import iconStarFilledRaw from '@carbon/icons/svg/32/star--filled.svg?raw';
import iconTrashCanRaw from '@carbon/icons/svg/32/trash-can.svg?raw';
import iconUndoRaw from '@carbon/icons/svg/32/undo.svg?raw';
import iconViewRaw from '@carbon/icons/svg/32/view.svg?raw';
import iconViewOffRaw from '@carbon/icons/svg/32/view--off.svg?raw';
import iconSortAscendingRaw from '@carbon/icons/svg/32/sort--ascending.svg?raw';
import iconSortDescendingRaw from '@carbon/icons/svg/32/sort--descending.svg?raw';
import cloudRaw from '@carbon/icons/svg/32/cloud.svg?raw';

const SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" aria-hidden="true">';

/** The drawing's inner elements, so that ours can compose them. */
function inner(svg: string): string {
  return svg.replace(/^\s*<svg[^>]*>/, '').replace(/<\/svg>\s*$/, '');
}

function icon(svg: string): string {
  return `${SVG_OPEN}${inner(svg)}</svg>`;
}

export const iconAdd = icon(iconAddRaw);
export const iconArrowLeft = icon(iconArrowLeftRaw);
export const iconArrowRight = icon(iconArrowRightRaw);
/** Arrow pointing right with a small head (the next-code button of a token card). */
export const iconArrowRightSmall = `${SVG_OPEN}<path d="M18.6 10.6 17.2 12l3 3H7v2h13.2l-3 3 1.4 1.4L24 16z"/></svg>`;
export const iconChevronUp = icon(iconChevronUpRaw);
export const iconChevronSort = icon(iconChevronSortRaw);
export const iconClose = icon(iconCloseRaw);
export const iconCloud = icon(iconCloudRaw);
export const iconCloudOffline = icon(iconCloudOfflineRaw);
/** Cloud outline holding two turning arrows (synchronization enabled). */
export const iconCloudSync = `${SVG_OPEN}${inner(cloudRaw)}<path d="M11.46 16.98A4.7 4.7 0 0 1 18.35 14.13L18.77 13.39L19.34 16.40L17.02 16.42L17.45 15.69A2.9 2.9 0 0 0 13.20 17.45ZM20.54 19.42A4.7 4.7 0 0 1 13.65 22.27L13.23 23.01L12.66 20.00L14.98 19.98L14.55 20.71A2.9 2.9 0 0 0 18.80 18.95Z"/></svg>`;
export const iconDocumentExport = icon(iconDocumentExportRaw);
export const iconDocumentImport = icon(iconDocumentImportRaw);
export const iconHome = icon(iconHomeRaw);
export const iconInProgress = icon(iconInProgressRaw);
export const iconKeyboard = icon(iconKeyboardRaw);
export const iconLightbulb = icon(iconLightbulbRaw);
export const iconLogin = icon(iconLoginRaw);
export const iconMoon = icon(iconMoonRaw);
export const iconMoonFilled = icon(iconMoonFilledRaw);
export const iconSun = icon(iconSunRaw);
export const iconNextFilled = icon(iconNextFilledRaw);
export const iconPreviousFilled = icon(iconPreviousFilledRaw);
export const iconOverflowMenuVertical = icon(iconOverflowMenuVerticalRaw);
export const iconKey = icon(iconKeyRaw);
export const iconQrCode = icon(iconQrCodeRaw);
export const iconRenew = icon(iconRenewRaw);
export const iconSave = icon(iconSaveRaw);
export const iconSettings = icon(iconSettingsRaw);
export const iconStar = icon(iconStarRaw);
export const iconStarFilled = icon(iconStarFilledRaw);
export const iconTrashCan = icon(iconTrashCanRaw);
export const iconUndo = icon(iconUndoRaw);
export const iconView = icon(iconViewRaw);
export const iconViewOff = icon(iconViewOffRaw);
export const iconSortAscending = icon(iconSortAscendingRaw);
export const iconSortDescending = icon(iconSortDescendingRaw);

/** Every icon by name. */
export const iconSet = {
  iconAdd,
  iconArrowLeft,
  iconArrowRight,
  iconArrowRightSmall,
  iconChevronUp,
  iconChevronSort,
  iconClose,
  iconCloud,
  iconCloudOffline,
  iconCloudSync,
  iconDocumentExport,
  iconDocumentImport,
  iconHome,
  iconInProgress,
  iconKeyboard,
  iconLightbulb,
  iconLogin,
  iconMoon,
  iconMoonFilled,
  iconSun,
  iconNextFilled,
  iconPreviousFilled,
  iconOverflowMenuVertical,
  iconKey,
  iconQrCode,
  iconRenew,
  iconSave,
  iconSettings,
  iconStar,
  iconStarFilled,
  iconTrashCan,
  iconUndo,
  iconView,
  iconViewOff,
  iconSortAscending,
  iconSortDescending,
} as const;

export type IconName = keyof typeof iconSet;
