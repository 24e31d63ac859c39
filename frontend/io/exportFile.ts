// The export file helper of the desktop: the host's save dialog, then the host's file
// write to the chosen path.
import { dialog, fs } from '../core/host';

/** True once written, false when the user cancelled, nothing after a failure (logged). */
export async function saveWithDialog(text: string, fileName: string, title: string): Promise<boolean | undefined> {
  try {
    const path = await dialog.save({
      defaultPath: fileName,
      title,
      filters: [{ name: 'Qavo export files', extensions: ['txt'] }],
    });
    if (!path) return false;
    await fs.writeTextFile(path, text);
    return true;
  } catch (error) {
    console.error('Qavo: sharing error', error);
    return undefined;
  }
}
