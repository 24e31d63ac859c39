// The icon set: 36 filled drawings on a 24 by 24 grid, drawn in the current
// text colour by the Icon view (`qz-fill-current`). The drawings are Material
// Design Icons (@mdi/js, Pictogrammers Free License / Apache License 2.0, shipped as
// licenses/mdi-icons-LICENSE.txt); only the paths the set names are bundled.
import {
  mdiArrowLeft,
  mdiArrowLeftCircle,
  mdiArrowRight,
  mdiArrowRightCircle,
  mdiArrowRightThin,
  mdiAutorenew,
  mdiChevronUp,
  mdiClose,
  mdiCloudOffOutline,
  mdiCloudOutline,
  mdiCloudSyncOutline,
  mdiCogOutline,
  mdiContentSaveOutline,
  mdiDotsVertical,
  mdiEyeOffOutline,
  mdiEyeOutline,
  mdiFileExportOutline,
  mdiFileImportOutline,
  mdiFormTextboxPassword,
  mdiHomeOutline,
  mdiKeyboardOutline,
  mdiLightbulbOutline,
  mdiLogin,
  mdiMoonWaningCrescent,
  mdiPlus,
  mdiProgressClock,
  mdiQrcode,
  mdiSortAscending,
  mdiSortDescending,
  mdiStar,
  mdiStarOutline,
  mdiTrashCanOutline,
  mdiUndo,
  mdiUnfoldMoreHorizontal,
  mdiWeatherNight,
  mdiWhiteBalanceSunny,
} from '@mdi/js';

const SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" aria-hidden="true">';

function icon(path: string): string {
  return `${SVG_OPEN}<path d="${path}"/></svg>`;
}

export const iconAdd = icon(mdiPlus);
export const iconArrowLeft = icon(mdiArrowLeft);
export const iconArrowRight = icon(mdiArrowRight);
/** Arrow pointing right with a small head (the next-code button of a token card). */
export const iconArrowRightSmall = icon(mdiArrowRightThin);
export const iconChevronUp = icon(mdiChevronUp);
export const iconChevronSort = icon(mdiUnfoldMoreHorizontal);
export const iconClose = icon(mdiClose);
export const iconCloud = icon(mdiCloudOutline);
export const iconCloudOffline = icon(mdiCloudOffOutline);
/** Cloud holding two turning arrows (synchronization enabled). */
export const iconCloudSync = icon(mdiCloudSyncOutline);
export const iconDocumentExport = icon(mdiFileExportOutline);
export const iconDocumentImport = icon(mdiFileImportOutline);
export const iconHome = icon(mdiHomeOutline);
export const iconInProgress = icon(mdiProgressClock);
export const iconKeyboard = icon(mdiKeyboardOutline);
export const iconLightbulb = icon(mdiLightbulbOutline);
export const iconLogin = icon(mdiLogin);
export const iconMoon = icon(mdiWeatherNight);
export const iconMoonFilled = icon(mdiMoonWaningCrescent);
export const iconSun = icon(mdiWhiteBalanceSunny);
export const iconNextFilled = icon(mdiArrowRightCircle);
export const iconPreviousFilled = icon(mdiArrowLeftCircle);
export const iconOverflowMenuVertical = icon(mdiDotsVertical);
export const iconKey = icon(mdiFormTextboxPassword);
export const iconQrCode = icon(mdiQrcode);
export const iconRenew = icon(mdiAutorenew);
export const iconSave = icon(mdiContentSaveOutline);
export const iconSettings = icon(mdiCogOutline);
export const iconStar = icon(mdiStarOutline);
export const iconStarFilled = icon(mdiStar);
export const iconTrashCan = icon(mdiTrashCanOutline);
export const iconUndo = icon(mdiUndo);
export const iconView = icon(mdiEyeOutline);
export const iconViewOff = icon(mdiEyeOffOutline);
export const iconSortAscending = icon(mdiSortAscending);
export const iconSortDescending = icon(mdiSortDescending);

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

/** Icons that point along the reading direction: mirrored in right-to-left languages. */
export const directionalIcons: ReadonlySet<string> = new Set([
  iconArrowLeft,
  iconArrowRight,
  iconArrowRightSmall,
  iconNextFilled,
  iconPreviousFilled,
]);
