// The bare window's page: its first script draws a box with a title over a
// grey background, about the size and place of the password prompt, so the
// benchmark sees the same kind of first drawing in both programs.
document.body.style.cssText = 'margin:0;height:100vh;background:#e2e8f0;font:16px sans-serif';
const box = document.createElement('div');
box.style.cssText =
  'position:absolute;top:10%;left:50%;transform:translateX(-50%);width:352px;height:240px;padding:16px;' +
  'border-radius:8px;background:#fff;color:#1a202c';
box.innerHTML = '<h2 style="margin:0;font-size:20px;text-align:center">Welcome back!</h2>';
document.body.append(box);
