// The export file helper of the desktop: the host's save dialog, then the host's file
// write to the chosen path.
import { dialog, fs } from '../core/host';
import { errorKind, log } from '../core/log';

/**
 * True once written, false when the user cancelled, nothing after a failure of the
 * dialog or the write (logged). The text may still be in the making while the dialog is
 * up: nothing is written before it is there, and a text that cannot be made fails the
 * call itself, with nothing written.
 */
export async function saveWithDialog(text: string | Promise<string>, fileName: string, title: string): Promise<boolean | undefined> {
  let path: string | null;
  try {
    path = await dialog.save({
      defaultPath: fileName,
      title,
      filters: [{ name: 'Qavo export files', extensions: ['txt'] }],
    });
  } catch (error) {
    log.error('Qavo: sharing error', errorKind(error));
    return undefined;
  }
  if (!path) return false;
  const content = await text;
  try {
    await fs.writeTextFile(path, content);
    return true;
  } catch (error) {
    log.error('Qavo: sharing error', errorKind(error));
    return undefined;
  }
}
